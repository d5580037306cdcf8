// The media-session adapter against a fake Windows Runtime service of our own, put in place of
// the system's activation factories: real vtables, awaits, handlers, cancels and reference
// counts. Test thread, plus the fake's completion threads.
#include <windows.h>
#include <winstring.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/media_sessions.h"
#include "platform/windows/media_sessions_win.h"
#include "platform/windows/winrt_abi.h"
#include "shared/await.h"

namespace {

namespace rt = carvox::platform::winrt;
using carvox::AwaitResult;
using carvox::platform::PlatformError;

// Every fake object counts itself, so a test can show that the adapter released everything.
std::atomic<int> live_objects{0};
std::atomic<bool> over_released{false};

constexpr HRESULT kBounds = static_cast<HRESULT>(0x8000000B);             // E_BOUNDS
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000E);  // E_ILLEGAL_METHOD_CALL
constexpr HRESULT kIllegalDelegate = static_cast<HRESULT>(0x80000018);    // a second handler

bool IsBase(REFIID iid) {
  return IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, __uuidof(IInspectable));
}

template <class... Interfaces>
class Fake : public Interfaces... {
 public:
  Fake() { ++live_objects; }
  virtual ~Fake() { --live_objects; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = Find(iid);
    if (*out == nullptr) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
  ULONG STDMETHODCALLTYPE Release() override {
    long left = --references_;
    if (left < 0) over_released = true;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG*, IID**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel*) override { return E_NOTIMPL; }

 protected:
  virtual void* Find(REFIID iid) = 0;

 private:
  std::atomic<long> references_{1};
};

// Hands a new reference out through an out parameter.
template <class T>
T* Out(T* object) {
  if (object != nullptr) object->AddRef();
  return object;
}

HSTRING MakeString(const std::u16string& text) {
  HSTRING value = nullptr;
  WindowsCreateString(reinterpret_cast<const wchar_t*>(text.c_str()),
                      static_cast<UINT32>(text.size()), &value);
  return value;
}

// How a fake operation ends.
enum class Ending { kAtOnce, kLater, kError, kCanceled, kNever, kNeverIgnoringCancel };

struct Behaviour {
  Ending ending = Ending::kAtOnce;
  HRESULT error = S_OK;          // the code of kError
  HRESULT results_error = S_OK;  // what GetResults answers
};

std::atomic<int> cancels{0};

// What the system asks of a handler before it keeps one: its own interface, IUnknown and
// agility (a handler that is not agile would be marshalled, and fail from the MTA), each
// with a reference the asker then drops; anything else refused with a null out.
template <class Abi>
bool AnswersAsAnAgileHandler(rt::IAsyncOperationCompletedHandler<Abi>* handler) {
  const IID wanted[] = {IID_IUnknown, rt::ToIid(rt::AsyncIids<Abi>::kHandler),
                        rt::ToIid(rt::kAgileObjectIid)};
  for (const IID& iid : wanted) {
    void* out = nullptr;
    if (FAILED(handler->QueryInterface(iid, &out)) || out == nullptr) return false;
    static_cast<IUnknown*>(out)->Release();
  }
  void* other = &other;
  if (handler->QueryInterface(__uuidof(IInspectable), &other) != E_NOINTERFACE) return false;
  return other == nullptr;
}

template <class Abi>
class FakeOperation final : public Fake<rt::IAsyncOperation<Abi>, rt::IAsyncInfo> {
 public:
  FakeOperation(Behaviour behaviour, Abi result) : behaviour_(behaviour), result_(result) {
    if (behaviour.ending == Ending::kAtOnce) status_ = 1;
    if (behaviour.ending == Ending::kError) status_ = 3;
    if (behaviour.ending == Ending::kCanceled) status_ = 2;
    if (behaviour.ending == Ending::kLater) {
      this->AddRef();  // the completing thread's reference
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        Finish(1);
        this->Release();
      }).detach();
    }
  }

  // IAsyncOperation<Abi>
  HRESULT STDMETHODCALLTYPE put_Completed(rt::IAsyncOperationCompletedHandler<Abi>* h) override {
    if (h == nullptr) return E_POINTER;
    if (!AnswersAsAnAgileHandler(h)) return E_NOINTERFACE;
    bool done;
    {
      std::lock_guard guard(lock_);
      if (handler_ != nullptr || handler_given_) return kIllegalDelegate;
      handler_given_ = true;
      done = status_ != 0;
      if (!done) handler_ = Out(h);
    }
    if (done) h->Invoke(this, status_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(rt::IAsyncOperationCompletedHandler<Abi>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetResults(Abi* results) override {
    if (status_ != 1) return kIllegalMethodCall;
    if (FAILED(behaviour_.results_error)) return behaviour_.results_error;
    *results = Give(result_);
    return S_OK;
  }

  // IAsyncInfo
  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(INT32* status) override {
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = status_ == 3 ? behaviour_.error : S_OK;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    ++cancels;
    if (behaviour_.ending == Ending::kNeverIgnoringCancel) {
      // Completes much later, after the wait has given up and its objects are gone.
      this->AddRef();
      std::thread([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        Finish(1);
        this->Release();
      }).detach();
      return S_OK;
    }
    Finish(2);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  ~FakeOperation() override { Drop(result_); }

  void Finish(INT32 status) {
    rt::IAsyncOperationCompletedHandler<Abi>* handler;
    {
      std::lock_guard guard(lock_);
      if (status_ != 0) return;
      status_ = status;
      handler = std::exchange(handler_, nullptr);
    }
    if (handler != nullptr) {
      handler->Invoke(this, status);
      handler->Release();
    }
  }
  void* Find(REFIID iid) override {
    if (IsBase(iid) || rt::SameIid(iid, rt::AsyncIids<Abi>::kOperation)) {
      return static_cast<rt::IAsyncOperation<Abi>*>(this);
    }
    if (rt::SameIid(iid, rt::kAsyncInfoIid)) return static_cast<rt::IAsyncInfo*>(this);
    return nullptr;
  }
  template <class T>
  static T* Give(T* object) {
    return Out(object);
  }
  static Abi Give(Abi value) requires(!std::is_pointer_v<Abi>) { return value; }
  template <class T>
  static void Drop(T* object) {
    if (object != nullptr) object->Release();
  }
  static void Drop(Abi) requires(!std::is_pointer_v<Abi>) {}

  Behaviour behaviour_;
  Abi result_;
  std::mutex lock_;
  std::atomic<INT32> status_{0};
  rt::IAsyncOperationCompletedHandler<Abi>* handler_ = nullptr;
  bool handler_given_ = false;
};

// The scene a test sets up; every fake reads it when called.
struct Scene {
  Behaviour request;
  Behaviour properties;
  Behaviour transport;
  Behaviour open_read;
  Behaviour load;
  std::vector<uint8_t> thumbnail;  // empty: no thumbnail
  bool transport_accepted = true;
  bool has_current = true;
  bool service_registered = true;
  bool properties_missing = false;  // the properties operation completes with a null object
};
Scene scene;

class FakeStream final : public Fake<rt::IRandomAccessStreamWithContentType,
                                     rt::IRandomAccessStream, rt::IInputStream> {
 public:
  explicit FakeStream(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}
  HRESULT STDMETHODCALLTYPE get_Size(UINT64* size) override {
    *size = bytes.size();
    return S_OK;
  }
  const std::vector<uint8_t> bytes;

 private:
  void* Find(REFIID iid) override {
    if (IsBase(iid) || rt::SameIid(iid, rt::kStreamWithContentTypeIid)) {
      return static_cast<rt::IRandomAccessStreamWithContentType*>(this);
    }
    if (rt::SameIid(iid, rt::kRandomAccessStreamIid)) {
      return static_cast<rt::IRandomAccessStream*>(this);
    }
    if (rt::SameIid(iid, rt::kInputStreamIid)) return static_cast<rt::IInputStream*>(this);
    return nullptr;
  }
};

class FakeReader final : public Fake<rt::IDataReader> {
 public:
  explicit FakeReader(FakeStream* stream) : stream_(Out(stream)) {}
  HRESULT STDMETHODCALLTYPE LoadAsync(UINT32 count, rt::IAsyncOperation<UINT32>** op) override {
    loaded_ = std::min<size_t>(count, stream_->bytes.size());
    *op = new FakeOperation<UINT32>(scene.load, static_cast<UINT32>(loaded_));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE ReadBytes(UINT32 count, BYTE* out) override {
    if (count > loaded_) return kBounds;
    std::copy_n(stream_->bytes.begin(), count, out);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_UnconsumedBufferLength(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_UnicodeEncoding(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_UnicodeEncoding(INT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ByteOrder(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ByteOrder(INT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_InputStreamOptions(UINT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_InputStreamOptions(UINT32) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadByte(BYTE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadBuffer(UINT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadBoolean(rt::AbiBool*) override { return E_NOTIMPL; }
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
  ~FakeReader() override { stream_->Release(); }
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kDataReaderIid) ? this : nullptr;
  }
  FakeStream* stream_;
  size_t loaded_ = 0;
};

class FakeReaderFactory final : public Fake<rt::IDataReaderFactory> {
 public:
  HRESULT STDMETHODCALLTYPE CreateDataReader(rt::IInputStream* input,
                                             rt::IDataReader** reader) override {
    auto* stream = dynamic_cast<FakeStream*>(input);
    if (stream == nullptr) return E_INVALIDARG;
    *reader = new FakeReader(stream);
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kDataReaderFactoryIid) ? this : nullptr;
  }
};

class FakeStreamReference final : public Fake<rt::IRandomAccessStreamReference> {
 public:
  HRESULT STDMETHODCALLTYPE
  OpenReadAsync(rt::IAsyncOperation<rt::IRandomAccessStreamWithContentType*>** op) override {
    auto* stream = new FakeStream(scene.thumbnail);
    *op = new FakeOperation<rt::IRandomAccessStreamWithContentType*>(scene.open_read, stream);
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kStreamReferenceIid) ? this : nullptr;
  }
};

class FakeMediaProperties final : public Fake<rt::IMediaProperties> {
 public:
  HRESULT STDMETHODCALLTYPE get_Title(HSTRING* value) override {
    *value = MakeString(u"Gr\u00fcne Welle \U0001F3B5");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Artist(HSTRING* value) override {
    *value = nullptr;  // the empty string
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Thumbnail(rt::IRandomAccessStreamReference** value) override {
    *value = scene.thumbnail.empty() ? nullptr : new FakeStreamReference();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Subtitle(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AlbumArtist(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AlbumTitle(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TrackNumber(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Genres(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AlbumTrackCount(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PlaybackType(IInspectable**) override { return E_NOTIMPL; }

 private:
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kMediaPropertiesIid) ? this : nullptr;
  }
};

class FakePlaybackInfo final : public Fake<rt::IPlaybackInfo> {
 public:
  HRESULT STDMETHODCALLTYPE get_Controls(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PlaybackStatus(INT32* status) override {
    *status = 4;
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kPlaybackInfoIid) ? this : nullptr;
  }
};

class FakeTimeline final : public Fake<rt::ITimelineProperties> {
 public:
  HRESULT STDMETHODCALLTYPE get_StartTime(INT64* v) override { return Set(v, 0); }
  HRESULT STDMETHODCALLTYPE get_EndTime(INT64* v) override { return Set(v, 2'400'000'000); }
  HRESULT STDMETHODCALLTYPE get_MinSeekTime(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_MaxSeekTime(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Position(INT64* v) override { return Set(v, 600'000'000); }
  HRESULT STDMETHODCALLTYPE get_LastUpdatedTime(INT64* v) override {
    return Set(v, 133'000'000'000'000'000);
  }

 private:
  static HRESULT Set(INT64* out, INT64 value) {
    *out = value;
    return S_OK;
  }
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kTimelinePropertiesIid) ? this : nullptr;
  }
};

class FakeSession final : public Fake<rt::ISession> {
 public:
  explicit FakeSession(std::u16string app_id) : app_id_(std::move(app_id)) {}
  HRESULT STDMETHODCALLTYPE get_SourceAppUserModelId(HSTRING* value) override {
    *value = MakeString(app_id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE
  TryGetMediaPropertiesAsync(rt::IAsyncOperation<rt::IMediaProperties*>** op) override {
    rt::IMediaProperties* properties =
        scene.properties_missing ? nullptr : new FakeMediaProperties();
    *op = new FakeOperation<rt::IMediaProperties*>(scene.properties, properties);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetTimelineProperties(rt::ITimelineProperties** value) override {
    *value = new FakeTimeline();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetPlaybackInfo(rt::IPlaybackInfo** value) override {
    *value = new FakePlaybackInfo();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TryPlayAsync(rt::IAsyncOperation<rt::AbiBool>** op) override {
    return Transport(op);
  }
  HRESULT STDMETHODCALLTYPE TryPauseAsync(rt::IAsyncOperation<rt::AbiBool>** op) override {
    return Transport(op);
  }
  HRESULT STDMETHODCALLTYPE TrySkipNextAsync(rt::IAsyncOperation<rt::AbiBool>** op) override {
    return Transport(op);
  }
  HRESULT STDMETHODCALLTYPE TrySkipPreviousAsync(rt::IAsyncOperation<rt::AbiBool>** op) override {
    return Transport(op);
  }
  HRESULT STDMETHODCALLTYPE TryStopAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryRecordAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryFastForwardAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryRewindAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }

 private:
  HRESULT Transport(rt::IAsyncOperation<rt::AbiBool>** op) {
    *op = new FakeOperation<rt::AbiBool>(scene.transport, scene.transport_accepted ? 1 : 0);
    return S_OK;
  }
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kSessionIid) ? this : nullptr;
  }
  std::u16string app_id_;
};

class FakeSessionList final : public Fake<rt::IVectorView<rt::ISession*>> {
 public:
  FakeSessionList() {
    sessions_.push_back(new FakeSession(u"Spotify.exe"));
    sessions_.push_back(new FakeSession(u"Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic"));
  }
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, rt::ISession** item) override {
    if (index >= sessions_.size()) return kBounds;
    *item = Out(sessions_[index]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    *size = static_cast<UINT32>(sessions_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IndexOf(rt::ISession*, UINT32*, rt::AbiBool*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetMany(UINT32, UINT32, rt::ISession**, UINT32*) override {
    return E_NOTIMPL;
  }

 private:
  ~FakeSessionList() override {
    for (rt::ISession* s : sessions_) s->Release();
  }
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kSessionVectorViewIid) ? this : nullptr;
  }
  std::vector<rt::ISession*> sessions_;
};

class FakeManager final : public Fake<rt::ISessionManager> {
 public:
  HRESULT STDMETHODCALLTYPE GetCurrentSession(rt::ISession** session) override {
    *session = scene.has_current ? new FakeSession(u"Chromium.ABCDEF") : nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSessions(rt::IVectorView<rt::ISession*>** sessions) override {
    *sessions = new FakeSessionList();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kManagerIid) ? this : nullptr;
  }
};

class FakeManagerStatics final : public Fake<rt::ISessionManagerStatics> {
 public:
  HRESULT STDMETHODCALLTYPE RequestAsync(rt::IAsyncOperation<rt::ISessionManager*>** op) override {
    *op = new FakeOperation<rt::ISessionManager*>(scene.request, new FakeManager());
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kManagerStaticsIid) ? this : nullptr;
  }
};

std::u16string Text(HSTRING value) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(value, &length);
  return std::u16string(reinterpret_cast<const char16_t*>(raw), length);
}

HRESULT WINAPI FakeActivationFactory(HSTRING class_id, REFIID iid, void** factory) {
  *factory = nullptr;
  std::u16string name = Text(class_id);
  if (!scene.service_registered) return REGDB_E_CLASSNOTREG;
  if (name == rt::kManagerClass && rt::SameIid(iid, rt::kManagerStaticsIid)) {
    *factory = static_cast<rt::ISessionManagerStatics*>(new FakeManagerStatics());
    return S_OK;
  }
  if (name == rt::kDataReaderClass && rt::SameIid(iid, rt::kDataReaderFactoryIid)) {
    *factory = static_cast<rt::IDataReaderFactory*>(new FakeReaderFactory());
    return S_OK;
  }
  return REGDB_E_CLASSNOTREG;
}

// Waits for the fake's own threads to let go; bounded, so a leak fails instead of hanging.
// A leak in one test is that test's failure only: each compares with what lived before it.
bool AllReleased(int baseline) {
  for (int i = 0; i < 100 && live_objects.load() != baseline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return live_objects.load() == baseline && !over_released.load();
}

class MediaSessionAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    scene = Scene{};
    cancels = 0;
    over_released = false;
    baseline_ = live_objects.load();
    carvox::platform::win::SetActivationFactorySource(FakeActivationFactory);
  }
  void TearDown() override {
    EXPECT_TRUE(AllReleased(baseline_))
        << live_objects.load() - baseline_ << " fake objects still alive";
    carvox::platform::win::SetActivationFactorySource(nullptr);
  }
  int baseline_ = 0;
};

TEST_F(MediaSessionAdapter, ReadsSessionsPropertiesStatusAndTimeline) {
  scene.request.ending = Ending::kLater;  // the await attaches a handler and waits for it
  scene.properties.ending = Ending::kLater;
  {
    auto request = carvox::platform::RequestSessionManagerAsync();
    carvox::platform::SessionManagerPtr manager = AwaitResult(*request);
    ASSERT_NE(manager, nullptr);

    auto list = manager->GetSessions();
    ASSERT_EQ(list->Size(), 2u);
    EXPECT_EQ(list->GetAt(0)->SourceAppUserModelId(), u"Spotify.exe");
    EXPECT_EQ(list->GetAt(1)->SourceAppUserModelId(),
              u"Microsoft.ZuneMusic_8wekyb3d8bbwe!Microsoft.ZuneMusic");
    EXPECT_THROW(list->GetAt(2), PlatformError);

    auto session = manager->GetCurrentSession();
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->SourceAppUserModelId(), u"Chromium.ABCDEF");
    EXPECT_EQ(session->GetPlaybackInfo()->PlaybackStatus(), carvox::platform::kPlaybackPlaying);
    auto timeline = session->GetTimelineProperties();
    EXPECT_EQ(timeline->EndTime(), 2'400'000'000);
    EXPECT_EQ(timeline->Position(), 600'000'000);
    EXPECT_EQ(timeline->LastUpdatedTime(), 133'000'000'000'000'000);

    auto properties_request = session->TryGetMediaPropertiesAsync();
    carvox::platform::MediaPropertiesPtr properties = AwaitResult(*properties_request);
    EXPECT_EQ(properties->Title(), u"Gr\u00fcne Welle \U0001F3B5");
    EXPECT_EQ(properties->Artist(), u"");
    EXPECT_EQ(properties->Thumbnail(), nullptr);
  }
  scene.has_current = false;
  {
    auto request = carvox::platform::RequestSessionManagerAsync();
    EXPECT_EQ(AwaitResult(*request)->GetCurrentSession(), nullptr);
  }
}

TEST_F(MediaSessionAdapter, TransportRequestsReportWhetherTheAppAccepted) {
  struct Case {
    const char* name;
    carvox::platform::AsyncOperationPtr<bool> (carvox::platform::MediaSession::*call)();
    bool accepted;
  } cases[] = {
      {"play", &carvox::platform::MediaSession::TryPlayAsync, true},
      {"pause", &carvox::platform::MediaSession::TryPauseAsync, false},
      {"next", &carvox::platform::MediaSession::TrySkipNextAsync, true},
      {"previous", &carvox::platform::MediaSession::TrySkipPreviousAsync, false},
  };
  auto request = carvox::platform::RequestSessionManagerAsync();
  auto session = AwaitResult(*request)->GetCurrentSession();
  for (const Case& c : cases) {
    scene.transport_accepted = c.accepted;
    scene.transport.ending = c.accepted ? Ending::kLater : Ending::kAtOnce;
    auto operation = ((*session).*c.call)();
    EXPECT_EQ(AwaitResult(*operation), c.accepted) << c.name;
  }
}

TEST_F(MediaSessionAdapter, ReadsTheWholeThumbnailThroughADataReader) {
  scene.thumbnail = {0x89, 0x50, 0x4E, 0x47, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  scene.open_read.ending = Ending::kLater;
  scene.load.ending = Ending::kLater;
  auto request = carvox::platform::RequestSessionManagerAsync();
  auto session = AwaitResult(*request)->GetCurrentSession();
  auto properties_request = session->TryGetMediaPropertiesAsync();
  auto properties = AwaitResult(*properties_request);
  auto thumbnail = properties->Thumbnail();
  ASSERT_NE(thumbnail, nullptr);
  auto open = thumbnail->OpenReadAsync();
  carvox::platform::RandomAccessStreamPtr stream = AwaitResult(*open);
  ASSERT_EQ(stream->Size(), scene.thumbnail.size());

  auto reader = carvox::platform::CreateDataReader(*stream);
  auto load = reader->LoadAsync(static_cast<uint32_t>(stream->Size()));
  EXPECT_EQ(AwaitResult(*load), scene.thumbnail.size());
  std::vector<uint8_t> bytes(scene.thumbnail.size());
  reader->ReadBytes(static_cast<uint32_t>(bytes.size()), bytes.data());
  EXPECT_EQ(bytes, scene.thumbnail);
  // More than was loaded is the reader's failure, not a short copy.
  std::vector<uint8_t> more(bytes.size() + 1);
  try {
    reader->ReadBytes(static_cast<uint32_t>(more.size()), more.data());
    ADD_FAILURE() << "reading past the load did not fail";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), static_cast<uint32_t>(kBounds));
  }
}

TEST_F(MediaSessionAdapter, FailedAndCancelledOperationsThrowTheirCodes) {
  struct Case {
    const char* name;
    Behaviour behaviour;
    uint32_t code;
  } cases[] = {
      {"error status", {Ending::kError, static_cast<HRESULT>(0x80070015), S_OK}, 0x80070015},
      {"cancelled", {Ending::kCanceled, S_OK, S_OK}, carvox::platform::kErrorCancelled},
      {"GetResults fails", {Ending::kLater, S_OK, E_ACCESSDENIED}, 0x80070005},
  };
  for (const Case& c : cases) {
    scene.request = c.behaviour;
    auto request = carvox::platform::RequestSessionManagerAsync();
    try {
      AwaitResult(*request);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.code(), c.code) << c.name;
    }
  }
  // A completed operation whose result is null would be dereferenced by the worker.
  scene.request = Behaviour{};
  scene.properties_missing = true;
  {
    auto request = carvox::platform::RequestSessionManagerAsync();
    auto session = AwaitResult(*request)->GetCurrentSession();
    auto properties = session->TryGetMediaPropertiesAsync();
    try {
      AwaitResult(*properties);
      ADD_FAILURE() << "a null result: no failure";
    } catch (const PlatformError& e) {
      EXPECT_EQ(e.code(), carvox::platform::kErrorPointer) << "a null result";
    }
  }
  scene.service_registered = false;
  try {
    carvox::platform::RequestSessionManagerAsync();
    ADD_FAILURE() << "an unregistered class gave an operation";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), carvox::platform::kErrorClassNotRegistered);
  }
}

TEST_F(MediaSessionAdapter, AWaitThatRunsOutCancelsTheOperation) {
  scene.request.ending = Ending::kNever;
  auto request = carvox::platform::RequestSessionManagerAsync();
  auto started = std::chrono::steady_clock::now();
  try {
    AwaitResult(*request, 100);
    ADD_FAILURE() << "a wait that ran out returned";
  } catch (const PlatformError& e) {
    EXPECT_EQ(e.code(), carvox::platform::kErrorTimeout);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(cancels.load(), 1);
  EXPECT_EQ(request->Status(), carvox::platform::AsyncStatus::kCanceled);
}

// The handler must keep what it signals alive when the operation ends after the wait gave up
// and every adapter object is gone.
TEST_F(MediaSessionAdapter, CompletionAfterAnAbandonedWaitIsHarmless) {
  scene.request.ending = Ending::kNeverIgnoringCancel;
  {
    auto request = carvox::platform::RequestSessionManagerAsync();
    EXPECT_THROW(AwaitResult(*request, 50), PlatformError);
  }
  EXPECT_GT(live_objects.load(), baseline_);  // the late completion still holds the operation
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(cancels.load(), 1);
}

}  // namespace
