// The Windows Runtime media-session service behind media_sessions.h, through the raw ABI.
// Worker thread; completion handlers run on whatever thread the system picks.
// Covers: the manager's RequestAsync, current and listed sessions, app id, media properties
// (title, artist, thumbnail), playback status, timeline, play, pause, next, previous, the
// thumbnail read (OpenReadAsync, size, DataReader load and read), the change events of the
// manager and the session with handler objects of our own, and the wait at shutdown until the
// system has released every handler we gave it. Leaves out: the other transport requests,
// shuffle, repeat, rate and seeking.
//
// Handlers and unloading. A handler's code and vtable live in Carvox.asi, and the system may
// call or release it after the worker gave up on its operation (a stop cancels the operation;
// the system then completes it, invokes the handler and releases it). So every object that
// we hand to the system to keep derives from HandedOut, which counts it from its allocation to
// the end of its free, and shutdown waits (bounded) in WaitUntilHandlersReleased until the
// count is 0, plus a short grace after the last release, before the host may unload us.
// Once the module keeps itself loaded, a shutdown no longer waits. A new kind of handler joins by
// deriving from SystemHandler (which brings HandedOut) as CompletionHandler and ChangeHandler do,
// and by being released by the system before shutdown returns (an event handler: its registration
// is removed before the worker ends).
#include "platform/windows/media_sessions_win.h"

#include <roapi.h>

#include <atomic>
#include <utility>

#include "platform/media_sessions.h"
#include "platform/system.h"
#include "platform/windows/com_ptr.h"
#include "platform/windows/winrt_abi.h"

namespace carvox::platform {
namespace {

using win::Check;
using win::CheckObject;
using win::ComPtr;
using winrt::AbiBool;
using winrt::AsyncIids;
using winrt::SameIid;
using winrt::ToIid;

std::atomic<win::ActivationFactorySource> activation_source{nullptr};

// Objects the system holds on our behalf: they live until the system releases them.
std::atomic<int> handed_out{0};
// The tick count of the last release of one, so that a shutdown gives the thread that made it
// a grace to get out of our code.
std::atomic<ULONGLONG> last_release_ms{0};

// How long after the last release a shutdown still waits. What runs in our image after the
// count went down is only the return from operator delete and from Release: a few
// instructions that a thread which is not scheduled out for this long has left.
constexpr ULONGLONG kReleaseGraceMs = 50;

// The base of every object we hand to the system to keep. It counts the object from the
// allocation to the end of the free, so the count goes down as the last act of our code in
// its final Release but the two returns (from operator delete and from Release).
class HandedOut {
 public:
  static void* operator new(size_t size) {
    void* memory = ::operator new(size);
    handed_out.fetch_add(1);
    return memory;
  }
  static void operator delete(void* memory) noexcept {
    ::operator delete(memory);
    last_release_ms.store(GetTickCount64());
    handed_out.fetch_sub(1);  // last: see WaitUntilHandlersReleased
  }
};

// An HSTRING deleted on every path.
class OwnedHstring {
 public:
  OwnedHstring() = default;
  ~OwnedHstring() {
    if (value_ != nullptr) WindowsDeleteString(value_);
  }
  OwnedHstring(const OwnedHstring&) = delete;
  OwnedHstring& operator=(const OwnedHstring&) = delete;
  HSTRING* put() { return &value_; }
  HSTRING get() const { return value_; }
  std::u16string Text() const {
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(value_, &length);
    if (raw == nullptr || length == 0) return {};
    return std::u16string(reinterpret_cast<const char16_t*>(raw), length);
  }

 private:
  HSTRING value_ = nullptr;
};

template <class Interface>
ComPtr<Interface> GetFactory(const char16_t* class_name, const winrt::Guid& iid) {
  OwnedHstring name;
  std::u16string_view view(class_name);
  Check(WindowsCreateString(reinterpret_cast<const wchar_t*>(view.data()),
                            static_cast<UINT32>(view.size()), name.put()));
  win::ActivationFactorySource source = activation_source.load();
  if (source == nullptr) source = RoGetActivationFactory;
  ComPtr<Interface> factory;
  CheckObject(source(name.get(), ToIid(iid), factory.put_void()), factory);
  return factory;
}

template <class Interface>
ComPtr<Interface> Query(IUnknown* object, const winrt::Guid& iid) {
  ComPtr<Interface> result;
  CheckObject(object->QueryInterface(ToIid(iid), result.put_void()), result);
  return result;
}

// The IUnknown of a handler object: it answers for its own interface (kIid), IUnknown and
// agility, as the system's handlers do, and its last Release deletes the whole object.
template <class Derived, class Interface, const winrt::Guid& kIid>
class SystemHandler : public Interface, public HandedOut {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualGUID(iid, IID_IUnknown) || SameIid(iid, kIid) ||
        SameIid(iid, winrt::kAgileObjectIid)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  SystemHandler() = default;
  ~SystemHandler() = default;

 private:
  std::atomic<ULONG> references_{1};
};

// The completion handler: owns the caller's function, so whatever the function holds stays
// alive for as long as the operation keeps the handler, also after the wait has given up.
template <class Abi>
class CompletionHandler final
    : public SystemHandler<CompletionHandler<Abi>, winrt::IAsyncOperationCompletedHandler<Abi>,
                           AsyncIids<Abi>::kHandler> {
 public:
  explicit CompletionHandler(std::function<void()> handler) : handler_(std::move(handler)) {}

  HRESULT STDMETHODCALLTYPE Invoke(winrt::IAsyncOperation<Abi>*, INT32) override {
    // Nothing may escape into the system's thread.
    try {
      if (handler_) handler_();
    } catch (...) {
    }
    return S_OK;
  }

 private:
  template <class, class, const winrt::Guid&>
  friend class SystemHandler;  // its last Release deletes
  ~CompletionHandler() = default;
  std::function<void()> handler_;
};

// A change event's handler: calls the seam's plain function, which only notes the event.
template <class Sender, class Args>
class ChangeHandler final
    : public SystemHandler<ChangeHandler<Sender, Args>, winrt::ITypedEventHandler<Sender, Args>,
                           winrt::EventIids<winrt::ITypedEventHandler<Sender, Args>>::kHandler> {
 public:
  explicit ChangeHandler(EventHandler handler) : handler_(handler) {}

  HRESULT STDMETHODCALLTYPE Invoke(Sender*, Args*) override {
    if (handler_.invoke != nullptr) handler_.invoke(handler_.context);
    return S_OK;
  }

 private:
  template <class, class, const winrt::Guid&>
  friend class SystemHandler;  // its last Release deletes
  ~ChangeHandler() = default;
  EventHandler handler_;
};

// Adds a handler object through one of the add_ slots; the system keeps its own reference.
template <class Sender, class Args, class Object>
EventToken AddChangeHandler(Object* object,
                            HRESULT (STDMETHODCALLTYPE Object::*add)(
                                winrt::ITypedEventHandler<Sender, Args>*, EventRegistrationToken*),
                            EventHandler handler) {
  if (handler.invoke == nullptr) throw PlatformError(kErrorPointer);
  ComPtr<ChangeHandler<Sender, Args>> own(new ChangeHandler<Sender, Args>(handler));
  EventRegistrationToken token{};
  Check((object->*add)(own.get(), &token));
  return {token.value};
}

template <class Object>
void RemoveChangeHandler(Object* object,
                         HRESULT (STDMETHODCALLTYPE Object::*remove)(EventRegistrationToken),
                         EventToken token) {
  EventRegistrationToken abi{};
  abi.value = token.value;
  Check((object->*remove)(abi));
}

class WinRandomAccessStream;
class WinMediaProperties;
class WinSessionManager;

// Turns an ABI result into the seam's value, taking over its reference.
template <class T>
struct ResultOf;

template <class T, class Abi>
class WinAsyncOperation final : public AsyncOperation<T> {
 public:
  explicit WinAsyncOperation(ComPtr<winrt::IAsyncOperation<Abi>> operation)
      : operation_(std::move(operation)),
        info_(Query<winrt::IAsyncInfo>(operation_.get(), winrt::kAsyncInfoIid)) {}

  AsyncStatus Status() override {
    INT32 status = 0;
    Check(info_->get_Status(&status));
    return static_cast<AsyncStatus>(status);
  }
  uint32_t ErrorCode() override {
    HRESULT code = S_OK;
    Check(info_->get_ErrorCode(&code));
    return static_cast<uint32_t>(code);
  }
  void OnCompleted(std::function<void()> handler) override {
    ComPtr<CompletionHandler<Abi>> completion(new CompletionHandler<Abi>(std::move(handler)));
    Check(operation_->put_Completed(completion.get()));
  }
  T GetResults() override {
    Abi result{};
    Check(operation_->GetResults(&result));
    return ResultOf<T>::Take(result);
  }
  void Cancel() override { Check(info_->Cancel()); }

 private:
  ComPtr<winrt::IAsyncOperation<Abi>> operation_;
  ComPtr<winrt::IAsyncInfo> info_;
};

template <class T, class Abi>
AsyncOperationPtr<T> Wrap(HRESULT hr, winrt::IAsyncOperation<Abi>* raw) {
  ComPtr<winrt::IAsyncOperation<Abi>> operation(raw);
  CheckObject(hr, operation);
  return std::make_unique<WinAsyncOperation<T, Abi>>(std::move(operation));
}

class WinRandomAccessStream final : public RandomAccessStream {
 public:
  explicit WinRandomAccessStream(ComPtr<winrt::IRandomAccessStreamWithContentType> stream)
      : stream_(std::move(stream)) {}
  uint64_t Size() override {
    auto random = Query<winrt::IRandomAccessStream>(stream_.get(), winrt::kRandomAccessStreamIid);
    UINT64 size = 0;
    Check(random->get_Size(&size));
    return size;
  }
  ComPtr<winrt::IInputStream> InputStream() {
    return Query<winrt::IInputStream>(stream_.get(), winrt::kInputStreamIid);
  }

 private:
  ComPtr<winrt::IRandomAccessStreamWithContentType> stream_;
};

class WinDataReader final : public DataReader {
 public:
  explicit WinDataReader(ComPtr<winrt::IDataReader> reader) : reader_(std::move(reader)) {}
  AsyncOperationPtr<uint32_t> LoadAsync(uint32_t count) override {
    winrt::IAsyncOperation<UINT32>* operation = nullptr;
    HRESULT hr = reader_->LoadAsync(count, &operation);
    return Wrap<uint32_t>(hr, operation);
  }
  void ReadBytes(uint32_t count, uint8_t* out) override {
    if (out == nullptr && count > 0) throw PlatformError(kErrorPointer);
    Check(reader_->ReadBytes(count, out));
  }

 private:
  ComPtr<winrt::IDataReader> reader_;
};

class WinStreamReference final : public StreamReference {
 public:
  explicit WinStreamReference(ComPtr<winrt::IRandomAccessStreamReference> reference)
      : reference_(std::move(reference)) {}
  AsyncOperationPtr<RandomAccessStreamPtr> OpenReadAsync() override {
    winrt::IAsyncOperation<winrt::IRandomAccessStreamWithContentType*>* operation = nullptr;
    HRESULT hr = reference_->OpenReadAsync(&operation);
    return Wrap<RandomAccessStreamPtr>(hr, operation);
  }

 private:
  ComPtr<winrt::IRandomAccessStreamReference> reference_;
};

class WinMediaProperties final : public MediaProperties {
 public:
  explicit WinMediaProperties(ComPtr<winrt::IMediaProperties> properties)
      : properties_(std::move(properties)) {}
  std::u16string Title() override {
    OwnedHstring text;
    Check(properties_->get_Title(text.put()));
    return text.Text();
  }
  std::u16string Artist() override {
    OwnedHstring text;
    Check(properties_->get_Artist(text.put()));
    return text.Text();
  }
  std::unique_ptr<StreamReference> Thumbnail() override {
    ComPtr<winrt::IRandomAccessStreamReference> reference;
    Check(properties_->get_Thumbnail(reference.put()));
    if (!reference) return nullptr;
    return std::make_unique<WinStreamReference>(std::move(reference));
  }

 private:
  ComPtr<winrt::IMediaProperties> properties_;
};

class WinPlaybackInfo final : public PlaybackInfo {
 public:
  explicit WinPlaybackInfo(ComPtr<winrt::IPlaybackInfo> info) : info_(std::move(info)) {}
  int32_t PlaybackStatus() override {
    INT32 status = 0;
    Check(info_->get_PlaybackStatus(&status));
    return status;
  }

 private:
  ComPtr<winrt::IPlaybackInfo> info_;
};

class WinTimelineProperties final : public TimelineProperties {
 public:
  explicit WinTimelineProperties(ComPtr<winrt::ITimelineProperties> timeline)
      : timeline_(std::move(timeline)) {}
  int64_t StartTime() override { return Read(&winrt::ITimelineProperties::get_StartTime); }
  int64_t EndTime() override { return Read(&winrt::ITimelineProperties::get_EndTime); }
  int64_t Position() override { return Read(&winrt::ITimelineProperties::get_Position); }
  int64_t LastUpdatedTime() override {
    return Read(&winrt::ITimelineProperties::get_LastUpdatedTime);
  }

 private:
  int64_t Read(HRESULT (STDMETHODCALLTYPE winrt::ITimelineProperties::*getter)(INT64*)) {
    INT64 value = 0;
    Check((timeline_.get()->*getter)(&value));
    return value;
  }
  ComPtr<winrt::ITimelineProperties> timeline_;
};

class WinMediaSession final : public MediaSession {
 public:
  explicit WinMediaSession(ComPtr<winrt::ISession> session) : session_(std::move(session)) {}
  // One object of the system answers for both when their IUnknowns are one pointer (the rule
  // of COM identity); a failed query counts as another session, so the handlers move.
  bool SameSession(MediaSession& other) override {
    auto* win = dynamic_cast<WinMediaSession*>(&other);
    if (win == nullptr) return false;
    if (win == this) return true;
    ComPtr<IUnknown> mine, theirs;
    if (FAILED(session_->QueryInterface(IID_IUnknown, mine.put_void())) || !mine) return false;
    if (FAILED(win->session_->QueryInterface(IID_IUnknown, theirs.put_void())) || !theirs)
      return false;
    return mine.get() == theirs.get();
  }
  std::u16string SourceAppUserModelId() override {
    OwnedHstring text;
    Check(session_->get_SourceAppUserModelId(text.put()));
    return text.Text();
  }
  AsyncOperationPtr<MediaPropertiesPtr> TryGetMediaPropertiesAsync() override {
    winrt::IAsyncOperation<winrt::IMediaProperties*>* operation = nullptr;
    HRESULT hr = session_->TryGetMediaPropertiesAsync(&operation);
    return Wrap<MediaPropertiesPtr>(hr, operation);
  }
  std::unique_ptr<TimelineProperties> GetTimelineProperties() override {
    ComPtr<winrt::ITimelineProperties> timeline;
    CheckObject(session_->GetTimelineProperties(timeline.put()), timeline);
    return std::make_unique<WinTimelineProperties>(std::move(timeline));
  }
  std::unique_ptr<PlaybackInfo> GetPlaybackInfo() override {
    ComPtr<winrt::IPlaybackInfo> info;
    CheckObject(session_->GetPlaybackInfo(info.put()), info);
    return std::make_unique<WinPlaybackInfo>(std::move(info));
  }
  AsyncOperationPtr<bool> TryPlayAsync() override {
    return Request(&winrt::ISession::TryPlayAsync);
  }
  AsyncOperationPtr<bool> TryPauseAsync() override {
    return Request(&winrt::ISession::TryPauseAsync);
  }
  AsyncOperationPtr<bool> TrySkipNextAsync() override {
    return Request(&winrt::ISession::TrySkipNextAsync);
  }
  AsyncOperationPtr<bool> TrySkipPreviousAsync() override {
    return Request(&winrt::ISession::TrySkipPreviousAsync);
  }
  EventToken AddTimelinePropertiesChanged(EventHandler handler) override {
    return AddChangeHandler(session_.get(), &winrt::ISession::add_TimelinePropertiesChanged,
                            handler);
  }
  void RemoveTimelinePropertiesChanged(EventToken token) override {
    RemoveChangeHandler(session_.get(), &winrt::ISession::remove_TimelinePropertiesChanged, token);
  }
  EventToken AddPlaybackInfoChanged(EventHandler handler) override {
    return AddChangeHandler(session_.get(), &winrt::ISession::add_PlaybackInfoChanged, handler);
  }
  void RemovePlaybackInfoChanged(EventToken token) override {
    RemoveChangeHandler(session_.get(), &winrt::ISession::remove_PlaybackInfoChanged, token);
  }
  EventToken AddMediaPropertiesChanged(EventHandler handler) override {
    return AddChangeHandler(session_.get(), &winrt::ISession::add_MediaPropertiesChanged, handler);
  }
  void RemoveMediaPropertiesChanged(EventToken token) override {
    RemoveChangeHandler(session_.get(), &winrt::ISession::remove_MediaPropertiesChanged, token);
  }

 private:
  using RequestMethod =
      HRESULT (STDMETHODCALLTYPE winrt::ISession::*)(winrt::IAsyncOperation<AbiBool>**);
  AsyncOperationPtr<bool> Request(RequestMethod method) {
    winrt::IAsyncOperation<AbiBool>* operation = nullptr;
    HRESULT hr = (session_.get()->*method)(&operation);
    return Wrap<bool>(hr, operation);
  }
  ComPtr<winrt::ISession> session_;
};

class WinSessionList final : public SessionList {
 public:
  explicit WinSessionList(ComPtr<winrt::IVectorView<winrt::ISession*>> list)
      : list_(std::move(list)) {}
  uint32_t Size() override {
    UINT32 size = 0;
    Check(list_->get_Size(&size));
    return size;
  }
  MediaSessionPtr GetAt(uint32_t index) override {
    winrt::ISession* raw = nullptr;
    HRESULT hr = list_->GetAt(index, &raw);
    ComPtr<winrt::ISession> session(raw);
    CheckObject(hr, session);
    return std::make_unique<WinMediaSession>(std::move(session));
  }

 private:
  ComPtr<winrt::IVectorView<winrt::ISession*>> list_;
};

class WinSessionManager final : public SessionManager {
 public:
  explicit WinSessionManager(ComPtr<winrt::ISessionManager> manager)
      : manager_(std::move(manager)) {}
  MediaSessionPtr GetCurrentSession() override {
    ComPtr<winrt::ISession> session;
    Check(manager_->GetCurrentSession(session.put()));
    if (!session) return nullptr;
    return std::make_unique<WinMediaSession>(std::move(session));
  }
  std::unique_ptr<SessionList> GetSessions() override {
    ComPtr<winrt::IVectorView<winrt::ISession*>> list;
    CheckObject(manager_->GetSessions(list.put()), list);
    return std::make_unique<WinSessionList>(std::move(list));
  }
  EventToken AddCurrentSessionChanged(EventHandler handler) override {
    return AddChangeHandler(manager_.get(), &winrt::ISessionManager::add_CurrentSessionChanged,
                            handler);
  }
  void RemoveCurrentSessionChanged(EventToken token) override {
    RemoveChangeHandler(manager_.get(), &winrt::ISessionManager::remove_CurrentSessionChanged,
                        token);
  }
  EventToken AddSessionsChanged(EventHandler handler) override {
    return AddChangeHandler(manager_.get(), &winrt::ISessionManager::add_SessionsChanged, handler);
  }
  void RemoveSessionsChanged(EventToken token) override {
    RemoveChangeHandler(manager_.get(), &winrt::ISessionManager::remove_SessionsChanged, token);
  }

 private:
  ComPtr<winrt::ISessionManager> manager_;
};

// Takes over a reference the system handed out as a result; a null one is a failure.
template <class Wrapper, class Abi>
std::unique_ptr<Wrapper> Adopt(Abi* raw) {
  ComPtr<Abi> object(raw);
  if (!object) throw PlatformError(kErrorPointer);
  return std::make_unique<Wrapper>(std::move(object));
}

template <>
struct ResultOf<SessionManagerPtr> {
  static SessionManagerPtr Take(winrt::ISessionManager* raw) {
    return Adopt<WinSessionManager>(raw);
  }
};
template <>
struct ResultOf<MediaPropertiesPtr> {
  static MediaPropertiesPtr Take(winrt::IMediaProperties* raw) {
    return Adopt<WinMediaProperties>(raw);
  }
};
template <>
struct ResultOf<RandomAccessStreamPtr> {
  static RandomAccessStreamPtr Take(winrt::IRandomAccessStreamWithContentType* raw) {
    return Adopt<WinRandomAccessStream>(raw);
  }
};
template <>
struct ResultOf<bool> {
  static bool Take(AbiBool value) { return value != 0; }
};
template <>
struct ResultOf<uint32_t> {
  static uint32_t Take(UINT32 value) { return value; }
};

}  // namespace

namespace win {
void SetActivationFactorySource(ActivationFactorySource source) {
  activation_source.store(source);
}
}  // namespace win

bool WaitUntilHandlersReleased(uint32_t bound_ms) {
  const ULONGLONG deadline = GetTickCount64() + bound_ms;
  // Polled: this runs once, at shutdown, and the system gives no signal of its release.
  while (handed_out.load() != 0) {
    if (GetTickCount64() >= deadline) {
      // Still held: the host must not unmap our code, so it stays for the process's life.
      KeepModuleLoaded(&handed_out);
      return false;
    }
    Sleep(2);
  }
  // None held: the thread of the last release may still be on its way out of Release.
  const ULONGLONG since = GetTickCount64() - last_release_ms.load();
  if (since < kReleaseGraceMs) Sleep(static_cast<DWORD>(kReleaseGraceMs - since));
  return true;
}

AsyncOperationPtr<SessionManagerPtr> RequestSessionManagerAsync() {
  auto statics =
      GetFactory<winrt::ISessionManagerStatics>(winrt::kManagerClass, winrt::kManagerStaticsIid);
  winrt::IAsyncOperation<winrt::ISessionManager*>* operation = nullptr;
  HRESULT hr = statics->RequestAsync(&operation);
  return Wrap<SessionManagerPtr>(hr, operation);
}

std::unique_ptr<DataReader> CreateDataReader(RandomAccessStream& stream) {
  if (std::unique_ptr<DataReader> own = stream.OwnReader()) return own;
  auto* own = dynamic_cast<WinRandomAccessStream*>(&stream);
  if (own == nullptr) throw PlatformError(kErrorInvalidArgument);
  ComPtr<winrt::IInputStream> input = own->InputStream();
  auto factory =
      GetFactory<winrt::IDataReaderFactory>(winrt::kDataReaderClass, winrt::kDataReaderFactoryIid);
  ComPtr<winrt::IDataReader> reader;
  CheckObject(factory->CreateDataReader(input.get(), reader.put()), reader);
  return std::make_unique<WinDataReader>(std::move(reader));
}

}  // namespace carvox::platform
