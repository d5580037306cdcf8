// The media-session adapter against a fake Windows Runtime service of our own, put in place of
// the system's activation factories, for what the registered simulated desktop does not do
// (registered_services_test.cpp covers the rest): handlers asked for agility, GetResults
// failing apart from the status, a completed operation with a null result, an unregistered
// class, a completion long after the wait gave up, and a handler counted until its memory is
// freed. Test thread, plus the fake's completion threads.
#include <windows.h>
#include <winstring.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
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

// The last completion handler the fake was given, and, when a test watches it, whether the
// adapter still counted a handler as held while that handler's memory was freed (1) or not (0).
std::atomic<void*> last_handler{nullptr};
std::atomic<void*> watched_free{nullptr};
std::atomic<int> held_at_free{-1};

constexpr HRESULT kIllegalMethodCall =
    static_cast<HRESULT>(carvox::platform::kErrorIllegalMethodCall);
constexpr HRESULT kIllegalDelegate =
    static_cast<HRESULT>(carvox::platform::kErrorIllegalDelegateAssignment);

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
      last_handler = h;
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
  bool service_registered = true;
  bool properties_missing = false;  // the properties operation completes with a null object
};
Scene scene;

// The change events of every fake manager and session: the handlers the adapter added, each
// checked as the system checks a handler and kept with a reference until its remove.
struct FakeEvents {
  struct Entry {
    INT64 token;
    IUnknown* handler;
    std::function<void()> raise;
  };
  std::vector<Entry> entries;
  INT64 next_token = 1;
  int releases_to_zero = 0;  // removes after which the handler object was gone

  template <class Handler>
  HRESULT Add(Handler* handler, const rt::Guid& iid, EventRegistrationToken* token) {
    if (handler == nullptr || token == nullptr) return E_POINTER;
    for (const IID& wanted : {IID_IUnknown, rt::ToIid(iid), rt::ToIid(rt::kAgileObjectIid)}) {
      void* out = nullptr;
      if (FAILED(handler->QueryInterface(wanted, &out)) || out == nullptr) return E_NOINTERFACE;
      static_cast<IUnknown*>(out)->Release();
    }
    handler->AddRef();
    token->value = next_token++;
    entries.push_back({token->value, handler, [handler] { handler->Invoke(nullptr, nullptr); }});
    return S_OK;
  }
  HRESULT Remove(EventRegistrationToken token) {
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->token != token.value) continue;
      if (it->handler->Release() == 0) ++releases_to_zero;
      entries.erase(it);
      return S_OK;
    }
    return S_OK;  // an unknown token is no error
  }
  void RaiseAll() {
    for (const Entry& e : entries) e.raise();
  }
};
FakeEvents fake_events;

// Only what the cases below reach; the rest of the interface answers E_NOTIMPL.
class FakeSession final : public Fake<rt::ISession> {
 public:
  HRESULT STDMETHODCALLTYPE
  TryGetMediaPropertiesAsync(rt::IAsyncOperation<rt::IMediaProperties*>** op) override {
    *op = new FakeOperation<rt::IMediaProperties*>(scene.properties, nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SourceAppUserModelId(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTimelineProperties(rt::ITimelineProperties**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPlaybackInfo(rt::IPlaybackInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE TryPlayAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryPauseAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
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
  HRESULT STDMETHODCALLTYPE TrySkipNextAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TrySkipPreviousAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangeChannelUpAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangeChannelDownAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryTogglePlayPauseAsync(rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  TryChangeAutoRepeatModeAsync(INT32, rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  TryChangePlaybackRateAsync(DOUBLE, rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  TryChangeShuffleActiveAsync(rt::AbiBool, rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  TryChangePlaybackPositionAsync(INT64, rt::IAsyncOperation<rt::AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_TimelinePropertiesChanged(rt::TimelineChangedHandler* handler,
                                                          EventRegistrationToken* token) override {
    return fake_events.Add(handler, rt::kTimelineChangedHandlerIid, token);
  }
  HRESULT STDMETHODCALLTYPE remove_TimelinePropertiesChanged(EventRegistrationToken t) override {
    return fake_events.Remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_PlaybackInfoChanged(rt::PlaybackInfoChangedHandler* handler,
                                                    EventRegistrationToken* token) override {
    return fake_events.Add(handler, rt::kPlaybackInfoChangedHandlerIid, token);
  }
  HRESULT STDMETHODCALLTYPE remove_PlaybackInfoChanged(EventRegistrationToken t) override {
    return fake_events.Remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_MediaPropertiesChanged(rt::MediaPropertiesChangedHandler* handler,
                                                       EventRegistrationToken* token) override {
    return fake_events.Add(handler, rt::kMediaPropertiesChangedHandlerIid, token);
  }
  HRESULT STDMETHODCALLTYPE remove_MediaPropertiesChanged(EventRegistrationToken t) override {
    return fake_events.Remove(t);
  }

 private:
  void* Find(REFIID iid) override {
    return IsBase(iid) || rt::SameIid(iid, rt::kSessionIid) ? this : nullptr;
  }
};

class FakeManager final : public Fake<rt::ISessionManager> {
 public:
  HRESULT STDMETHODCALLTYPE GetCurrentSession(rt::ISession** session) override {
    *session = new FakeSession();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetSessions(rt::IVectorView<rt::ISession*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_CurrentSessionChanged(rt::CurrentSessionChangedHandler* handler,
                                                      EventRegistrationToken* token) override {
    return fake_events.Add(handler, rt::kCurrentSessionChangedHandlerIid, token);
  }
  HRESULT STDMETHODCALLTYPE remove_CurrentSessionChanged(EventRegistrationToken t) override {
    return fake_events.Remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_SessionsChanged(rt::SessionsChangedHandler* handler,
                                                EventRegistrationToken* token) override {
    return fake_events.Add(handler, rt::kSessionsChangedHandlerIid, token);
  }
  HRESULT STDMETHODCALLTYPE remove_SessionsChanged(EventRegistrationToken t) override {
    return fake_events.Remove(t);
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
  if (!scene.service_registered) return REGDB_E_CLASSNOTREG;
  if (Text(class_id) == rt::kManagerClass && rt::SameIid(iid, rt::kManagerStaticsIid)) {
    *factory = static_cast<rt::ISessionManagerStatics*>(new FakeManagerStatics());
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

// The handler must keep what it signals alive when the operation ends after the wait gave up
// and every adapter object is gone.
TEST_F(MediaSessionAdapter, CompletionAfterAnAbandonedWaitIsHarmless) {
  scene.request.ending = Ending::kNeverIgnoringCancel;
  {
    auto request = carvox::platform::RequestSessionManagerAsync();
    EXPECT_THROW(AwaitResult(*request, 50), PlatformError);
  }
  EXPECT_GT(live_objects.load(), baseline_);  // the late completion still holds the operation
  EXPECT_FALSE(carvox::platform::WaitUntilHandlersReleased(0)) << "the handler is still out";
  // Returns once the late completion has run the handler and the fake has released it.
  EXPECT_TRUE(carvox::platform::WaitUntilHandlersReleased(10000));
  EXPECT_EQ(cancels.load(), 1);
}

// The count of handlers out goes down only once the handler's memory is free, so a shutdown
// that sees none held never lets the host unload us under a heap call of ours.
TEST_F(MediaSessionAdapter, HandlerCountsAsHeldUntilItsMemoryIsFreed) {
  scene.request.ending = Ending::kNeverIgnoringCancel;
  held_at_free = -1;
  {
    auto request = carvox::platform::RequestSessionManagerAsync();
    EXPECT_THROW(AwaitResult(*request, 50), PlatformError);
  }
  watched_free = last_handler.load();
  ASSERT_NE(watched_free.load(), nullptr);
  EXPECT_TRUE(carvox::platform::WaitUntilHandlersReleased(10000));
  EXPECT_EQ(held_at_free.load(), 1) << "the count said none before the handler was freed";
  watched_free = nullptr;
}

TEST_F(MediaSessionAdapter, ChangeEventsReachTheHandlerUntilRemoved) {
  fake_events = FakeEvents{};
  static std::atomic<int> noted{0};
  noted = 0;
  const carvox::platform::EventHandler count{[](void*) { ++noted; }, nullptr};
  auto manager = AwaitResult(*carvox::platform::RequestSessionManagerAsync());
  auto session = manager->GetCurrentSession();
  const carvox::platform::EventToken tokens[] = {
      manager->AddCurrentSessionChanged(count), manager->AddSessionsChanged(count),
      session->AddTimelinePropertiesChanged(count), session->AddPlaybackInfoChanged(count),
      session->AddMediaPropertiesChanged(count)};
  ASSERT_EQ(fake_events.entries.size(), 5u);
  fake_events.RaiseAll();
  EXPECT_EQ(noted.load(), 5);
  manager->RemoveCurrentSessionChanged(tokens[0]);
  manager->RemoveSessionsChanged(tokens[1]);
  session->RemoveTimelinePropertiesChanged(tokens[2]);
  session->RemovePlaybackInfoChanged(tokens[3]);
  session->RemoveMediaPropertiesChanged(tokens[4]);
  EXPECT_TRUE(fake_events.entries.empty()) << "each remove named its own handler";
  EXPECT_EQ(fake_events.releases_to_zero, 5) << "the adapter kept no reference of its own";
}

}  // namespace

// Every delete of the test program, the adapter's included, comes here: for the watched handler
// it asks the adapter whether it still counts it (a zero bound only reads the count; with one
// held, the test program keeps itself loaded, which it is anyway).
void operator delete(void* memory) noexcept {
  if (memory != nullptr && memory == watched_free.load()) {
    watched_free = nullptr;
    held_at_free = carvox::platform::WaitUntilHandlersReleased(0) ? 0 : 1;
  }
  std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
  operator delete(memory);
}
