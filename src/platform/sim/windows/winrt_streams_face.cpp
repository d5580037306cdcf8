// The simulated desktop's streams as Windows Runtime objects: the thumbnail's stream reference
// and stream, and the DataReader class with its factory, reading through the model's reader.
// Any thread.
#include "platform/sim/windows/winrt_streams_face.h"

#include <activation.h>

#include <memory>
#include <utility>

#include "platform/media_sessions.h"
#include "platform/sim/windows/face_object.h"
#include "platform/sim/windows/face_operation.h"

namespace carvox::sim::face {

namespace {

// Only this DLL asks for it: finds our own stream behind an IInputStream.
constexpr IID kDesktopStreamIid = {
    0x6b1c0e52, 0x3f7a, 0x4d0e, {0x9a, 0x5c, 0x2e, 0x81, 0x44, 0x07, 0xd3, 0x6f}};

// Carries one model stream through the COM interfaces. OpenReadAsync ends in one of these by way
// of ToAbi, and CreateDataReader later finds it again behind the caller's IInputStream to reach
// the model.
class Stream final : public RtObject<rt::IRandomAccessStreamWithContentType,
                                     rt::IRandomAccessStream, rt::IInputStream> {
 public:
  explicit Stream(platform::RandomAccessStreamPtr model) : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE get_Size(UINT64* size) override {
    if (size == nullptr) return E_POINTER;
    return Guard([&] { *size = model_->Size(); });
  }
  // The reference is good only while this object lives, so whoever keeps it must also hold a COM
  // reference, as DataReader does.
  platform::RandomAccessStream& Model() { return *model_; }

 private:
  // An unknown interface leaves *out as it was and still returns S_OK, so the answer must be read
  // from *out and not from the code alone.
  HRESULT Find(REFIID iid, void** out) override {
    // The base interfaces can be reached through several parents; answering always with the same
    // one keeps the object's COM identity stable.
    if (IsBase(iid) || SameIid(iid, rt::kStreamWithContentTypeIid))
      *out = static_cast<rt::IRandomAccessStreamWithContentType*>(this);
    else if (SameIid(iid, rt::kRandomAccessStreamIid))
      *out = static_cast<rt::IRandomAccessStream*>(this);
    else if (SameIid(iid, rt::kInputStreamIid))
      *out = static_cast<rt::IInputStream*>(this);
    else if (IsEqualGUID(iid, kDesktopStreamIid))
      *out = static_cast<rt::IRandomAccessStream*>(this);
    return S_OK;
  }
  platform::RandomAccessStreamPtr model_;
};

// Turns an operation's stream result into its COM form by wrapping it in a new Stream. It is
// defined here because Stream is visible only in this file.
template <class T, class Abi>
rt::IRandomAccessStreamWithContentType* Operation<T, Abi>::ToAbi(
    platform::RandomAccessStreamPtr stream) {
  return new Stream(std::move(stream));
}

class DataReader final : public RtObject<rt::IDataReader> {
 public:
  // Keeps the stream: the model's reader reads from it.
  DataReader(Stream* stream, std::unique_ptr<platform::DataReader> model)
      : stream_(stream), model_(std::move(model)) {
    // Balanced by the Release in the destructor. With it the factory can drop its own reference
    // once the reader is built.
    stream_->AddRef();
  }
  HRESULT STDMETHODCALLTYPE LoadAsync(UINT32 count, rt::IAsyncOperation<UINT32>** op) override {
    if (op == nullptr) return E_POINTER;
    *op = nullptr;
    // If the model throws, the assignment is never reached and *op stays null.
    return Guard([&] { *op = NewOperation<uint32_t, UINT32>(model_->LoadAsync(count)); });
  }
  HRESULT STDMETHODCALLTYPE ReadBytes(UINT32 count, BYTE* out) override {
    // A null buffer is an error only when bytes are wanted: count 4 with null gives E_POINTER,
    // count 0 with null goes on to the model.
    if (out == nullptr && count > 0) return E_POINTER;
    return Guard([&] { model_->ReadBytes(count, out); });
  }
  // From here to ReadTimeSpan nothing is written to the out parameters; only the returned code
  // tells the caller so.
  HRESULT STDMETHODCALLTYPE get_UnconsumedBufferLength(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_InputStreamOptions(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_InputStreamOptions(UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadByte(BYTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadBuffer(UINT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadBoolean(AbiBool*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadGuid(GUID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadInt16(INT16*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadInt32(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadInt64(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadUInt16(UINT16*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadUInt32(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadUInt64(UINT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadSingle(FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadDouble(DOUBLE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadString(UINT32, HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadDateTime(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadTimeSpan(INT64*) override { return E_NOTIMPL; }

 private:
  // The order matters: members are destroyed only after this body, so without the explicit reset
  // the model's reader would still exist when Release may destroy the stream it reads from.
  ~DataReader() override {
    model_.reset();
    stream_->Release();
  }
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, rt::kDataReaderIid)) *out = static_cast<rt::IDataReader*>(this);
    return S_OK;
  }
  Stream* stream_;
  std::unique_ptr<platform::DataReader> model_;
};

class DataReaderFactory final : public RtObject<IActivationFactory, rt::IDataReaderFactory> {
 public:
  // A reader can't be made without a stream, so default activation is refused, with the out
  // pointer cleared first.
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    if (instance != nullptr) *instance = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE CreateDataReader(rt::IInputStream* input,
                                             rt::IDataReader** reader) override {
    if (input == nullptr || reader == nullptr) return E_POINTER;
    *reader = nullptr;
    void* own = nullptr;
    // Success with a null pointer counts as failure too, since a Find that doesn't know the
    // interface returns S_OK. On success the query's reference is ours to release.
    if (FAILED(input->QueryInterface(kDesktopStreamIid, &own)) || own == nullptr)
      return E_INVALIDARG;  // a stream of someone else's: the model reads only its own
    // Stream::Find stored an IRandomAccessStream pointer in the void*, so it must be cast back to
    // that type first; going straight to Stream could give a wrong address. Change both places
    // together.
    auto* stream = static_cast<Stream*>(static_cast<rt::IRandomAccessStream*>(own));
    // The model's reader is made before the DataReader constructor runs, so if making it throws,
    // no extra stream reference has been taken and *reader stays null.
    HRESULT hr = Guard(
        [&] { *reader = new DataReader(stream, platform::CreateDataReader(stream->Model())); });
    // Reached on success and failure alike; a finished reader holds its own reference by now.
    stream->Release();
    return hr;
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || IsEqualGUID(iid, __uuidof(IActivationFactory)))
      *out = static_cast<IActivationFactory*>(this);
    else if (SameIid(iid, rt::kDataReaderFactoryIid))
      *out = static_cast<rt::IDataReaderFactory*>(this);
    return S_OK;
  }
};

// Owns the model's reference and asks it anew on each OpenReadAsync, whose stream result reaches
// the caller as a Stream.
class StreamReference final : public RtObject<rt::IRandomAccessStreamReference> {
 public:
  explicit StreamReference(std::unique_ptr<platform::StreamReference> model)
      : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE
  OpenReadAsync(rt::IAsyncOperation<rt::IRandomAccessStreamWithContentType*>** op) override {
    if (op == nullptr) return E_POINTER;
    *op = nullptr;
    return Guard([&] {
      *op = NewOperation<platform::RandomAccessStreamPtr, rt::IRandomAccessStreamWithContentType*>(
          model_->OpenReadAsync());
    });
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, rt::kStreamReferenceIid))
      *out = static_cast<rt::IRandomAccessStreamReference*>(this);
    return S_OK;
  }
  std::unique_ptr<platform::StreamReference> model_;
};

}  // namespace

rt::IRandomAccessStreamReference* NewStreamReference(
    std::unique_ptr<platform::StreamReference> model) {
  // Runs outside Guard, so a failed allocation throws to the caller instead of becoming an
  // HRESULT.
  return new StreamReference(std::move(model));
}

IActivationFactory* NewDataReaderFactory() {
  // The factory has no state of its own, so separate instances behave alike, and the readers it
  // makes don't point back to it.
  return new DataReaderFactory();
}

}  // namespace carvox::sim::face
