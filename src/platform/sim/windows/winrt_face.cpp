// The simulated desktop's media sessions as Windows Runtime objects: the manager's statics
// with RequestAsync, the manager, its session list, sessions and their four requests, media
// properties, playback info and timeline (the thumbnail's stream reference, the stream and the
// DataReader class are in winrt_streams_face.cpp); every asynchronous operation over the
// model's, completing on the model's thread; the manager's and the sessions' change events,
// raised when the model raises them. The model answers and consults the fault table, so a fault
// named as on Linux means the same here. Reached through DllGetActivationFactory. Any thread.
#include <activation.h>
#include <roapi.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/media_sessions.h"
#include "platform/sim/windows/face_object.h"
#include "platform/sim/windows/face_operation.h"
#include "platform/sim/windows/winrt_streams_face.h"

namespace carvox::sim::face {

namespace {

// Puts COM objects in front of the platform model, each holding a model object and turning what it
// throws into an HRESULT through Guard. Control starts at DllGetActivationFactory, whose
// ManagerStatics starts the model's request; the finished Operation yields a Manager through
// ToAbi, and the Manager leads to lists, sessions and their properties. Session::For keeps a table
// of live sessions under one lock, so that a model session keeps one identity while a caller holds
// it. Events run the other way: the model calls FaceEvents::Fire with a relay, which invokes the
// caller's handler. FaceEvents must be destroyed before the model object it is subscribed to.
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(platform::kErrorIllegalMethodCall);

// --- Change events -------------------------------------------------------------------------

// The callers' handlers on one face object's events. Each is kept as a ForeignObject (so it
// counts among the held handlers and is never called once its code is unloaded) behind a
// subscription of the model's, and called with the face object as its sender (no args object:
// the event-args classes carry nothing). A remove drops the model's subscription first, which
// returns only once the model can no longer call it, then the caller's handler. Whatever the
// caller left added goes when the face object goes.
class FaceEvents {
 public:
  FaceEvents() = default;
  FaceEvents(const FaceEvents&) = delete;
  FaceEvents& operator=(const FaceEvents&) = delete;
  // Empties the table under the lock but unsubscribes after letting it go: the model's remove may
  // wait for a running handler, and that handler may need lock_ itself. The relays are freed when
  // left goes out of scope, after the whole loop, so a relay is still there while its remove runs.
  ~FaceEvents() {
    std::map<INT64, std::unique_ptr<Relay>> left;
    {
      std::lock_guard guard(lock_);
      left.swap(relays_);
    }
    for (auto& [token, relay] : left) {
      // A destructor must not let an exception out, since that would end the process; a failed
      // remove also must not keep the remaining relays from being unsubscribed.
      try {
        relay->remove();
      } catch (...) {
      }
    }
  }

  // add_: the model's add takes the relay's plain handler and gives the token.
  template <class Handler, class Sender, class ModelAdd, class ModelRemove>
  HRESULT Add(Handler* handler, Sender* sender, const rt::Guid& iid, EventRegistrationToken* token,
              ModelAdd model_add, ModelRemove model_remove) {
    // Nothing is subscribed until both pointers and both interfaces have passed, so these early
    // returns have nothing to undo. After that the order is fixed: build the relay, subscribe it
    // to the model, give it its remove, then store it.
    if (handler == nullptr || token == nullptr) return E_POINTER;
    // As the system does: a handler must answer for its own interface and be agile.
    for (const IID& wanted : {rt::ToIid(iid), rt::ToIid(rt::kAgileObjectIid)}) {
      void* out = nullptr;
      // A handler that reports success but leaves out null is refused as well, since there would
      // be no interface to release on the next line.
      if (FAILED(handler->QueryInterface(wanted, &out)) || out == nullptr) return E_INVALIDARG;
      // A successful QueryInterface added a reference. The check needs just the answer, so it
      // gives the reference back; the lasting one is taken by the ForeignObject in the relay.
      static_cast<IUnknown*>(out)->Release();
    }
    auto relay = std::make_unique<Relay>(handler);
    // Set before the model learns of the relay, because an event may arrive as soon as model_add
    // has subscribed it. The sender is captured without a reference: counting it would make the
    // face object keep itself alive through its own events_.
    relay->fire = [sender](IUnknown* live) {
      // The cast back is valid because the relay stored this same Handler pointer as an IUnknown,
      // and Callable returns the stored pointer unchanged. The null is the missing args object.
      static_cast<Handler*>(live)->Invoke(sender, nullptr);
    };
    // The model keeps this plain pointer as its context. Moving the unique_ptr into the map later
    // moves ownership, not the Relay, so the address stays good.
    Relay* raw = relay.get();
    return Guard([&] {
      // Called without lock_, so a handler that runs at once can call Add or Remove on the same
      // object. If this throws, relay is still owned here and is freed on return, and the caller's
      // token is not written.
      const platform::EventToken model_token = model_add(platform::EventHandler{Fire, raw});
      // Both captures are copies, because the lambda is called long after Add has returned. It
      // must be set before the relay enters the table, since Remove and the destructor call it
      // without a check.
      raw->remove = [model_remove, model_token] { model_remove(model_token); };
      token->value = model_token.value;
      std::lock_guard guard(lock_);
      // The model's own token is the key, and a session files its three events in one table.
      // Tokens must therefore differ across those events: an equal one would replace the relay
      // already stored.
      relays_[model_token.value] = std::move(relay);
    });
  }

  // Takes the relay out of the table first, so of two calls with the same token one does the work
  // and the other finds nothing and returns S_OK, perhaps while the first is still waiting for the
  // model. The relay, and with it the handler's reference, is freed when this method returns.
  HRESULT Remove(EventRegistrationToken token) {
    std::unique_ptr<Relay> relay;
    {
      std::lock_guard guard(lock_);
      auto it = relays_.find(token.value);
      if (it == relays_.end()) return S_OK;  // as the system: an unknown token is no error
      relay = std::move(it->second);
      relays_.erase(it);
    }
    // Runs with lock_ free, for it may wait for a handler that is itself calling Add or Remove
    // here. The relay has to outlive this call, as the model may still be using it as its context.
    HRESULT hr = Guard([&] { relay->remove(); });
    if (FAILED(hr)) {
      std::lock_guard guard(lock_);
      // For example, if the remove of token 7 fails, the relay goes back under 7; a later Remove
      // with 7 finds it and tries again, and events arriving meanwhile still have a valid context.
      relays_[token.value] = std::move(relay);  // still subscribed: keep its handler
    }
    return hr;
  }

 private:
  // The context the model holds for one subscription. It must stay at one address from model_add
  // until remove has succeeded.
  struct Relay {
    explicit Relay(IUnknown* handler) : handler(handler) {}
    ForeignObject handler;
    std::function<void(IUnknown*)> fire;
    // Empty until the model has returned its token. Fire may run before that, so it must not rely
    // on this field.
    std::function<void()> remove;
  };

  // Entered from the model with the pointer given in Add. It takes no lock, so the caller's
  // handler is free to add or remove handlers, and the model's remove is what keeps the relay
  // alive during the call.
  static void Fire(void* context) {
    auto* relay = static_cast<Relay*>(context);
    if (IUnknown* live = relay->handler.Callable()) {
      relay->fire(live);
      // Counted after the handler has returned, whatever HRESULT it gave. A handler whose module
      // is gone is not counted here; Callable has added it to unloaded_calls instead.
      ++delivered_events;
    }
  }

  std::mutex lock_;
  std::map<INT64, std::unique_ptr<Relay>> relays_;
};

// --- Sessions ------------------------------------------------------------------------------

class MediaProperties final : public RtObject<rt::IMediaProperties> {
 public:
  explicit MediaProperties(platform::MediaPropertiesPtr model) : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE get_Title(HSTRING* value) override {
    return Text(value, [this] { return model_->Title(); });
  }
  HRESULT STDMETHODCALLTYPE get_Artist(HSTRING* value) override {
    return Text(value, [this] { return model_->Artist(); });
  }
  HRESULT STDMETHODCALLTYPE get_Thumbnail(rt::IRandomAccessStreamReference** value) override {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    return Guard([&] {
      // Having no thumbnail is not an error: the caller gets S_OK with a null reference and must
      // test for it.
      if (auto reference = model_->Thumbnail()) *value = NewStreamReference(std::move(reference));
    });
  }
  // These methods must exist because the interface declares them. They leave their out parameter
  // untouched, so a caller has to look at the HRESULT before reading it.
  HRESULT STDMETHODCALLTYPE get_Subtitle(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AlbumArtist(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AlbumTitle(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_TrackNumber(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Genres(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AlbumTrackCount(INT32*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PlaybackType(IInspectable**) override { return E_NOTIMPL; }

 private:
  // Shared by the string getters. The model is read inside Guard, so an error thrown there or by
  // MakeHstring becomes the result and value stays null. An empty text also gives a null HSTRING,
  // with S_OK: that is how Windows represents the empty string.
  template <class Read>
  static HRESULT Text(HSTRING* value, Read read) {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    return Guard([&] { *value = MakeHstring(read()); });
  }
  // Returns S_OK even for an interface it does not know and leaves out null; QueryInterface turns
  // that pair into E_NOINTERFACE and adds the reference when out is set.
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, rt::kMediaPropertiesIid))
      *out = static_cast<rt::IMediaProperties*>(this);
    return S_OK;
  }
  platform::MediaPropertiesPtr model_;
};

class PlaybackInfo final : public RtObject<rt::IPlaybackInfo> {
 public:
  explicit PlaybackInfo(std::unique_ptr<platform::PlaybackInfo> model) : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE get_Controls(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_PlaybackStatus(INT32* status) override {
    if (status == nullptr) return E_POINTER;
    // The model's number goes out unchanged, so it must already be the value the Windows Runtime
    // interface uses.
    return Guard([&] { *status = model_->PlaybackStatus(); });
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, rt::kPlaybackInfoIid))
      *out = static_cast<rt::IPlaybackInfo*>(this);
    return S_OK;
  }
  std::unique_ptr<platform::PlaybackInfo> model_;
};

class Timeline final : public RtObject<rt::ITimelineProperties> {
 public:
  explicit Timeline(std::unique_ptr<platform::TimelineProperties> model)
      : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE get_StartTime(INT64* v) override {
    return Read(v, &platform::TimelineProperties::StartTime);
  }
  HRESULT STDMETHODCALLTYPE get_EndTime(INT64* v) override {
    return Read(v, &platform::TimelineProperties::EndTime);
  }
  HRESULT STDMETHODCALLTYPE get_MinSeekTime(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_MaxSeekTime(INT64*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Position(INT64* v) override {
    return Read(v, &platform::TimelineProperties::Position);
  }
  HRESULT STDMETHODCALLTYPE get_LastUpdatedTime(INT64* v) override {
    return Read(v, &platform::TimelineProperties::LastUpdatedTime);
  }

 private:
  // Takes the model's getter as a member pointer: get_Position passes Position, so the line below
  // calls model_->Position(). If it throws, out keeps whatever the caller had in it.
  HRESULT Read(INT64* out, int64_t (platform::TimelineProperties::*getter)()) {
    if (out == nullptr) return E_POINTER;
    return Guard([&] { *out = ((*model_).*getter)(); });
  }
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, rt::kTimelinePropertiesIid))
      *out = static_cast<rt::ITimelineProperties*>(this);
    return S_OK;
  }
  std::unique_ptr<platform::TimelineProperties> model_;
};

class Session final : public RtObject<rt::ISession> {
 public:
  // The one face object of the model's session, as the system hands out one object per
  // session whatever listing it comes from: callers tell sessions apart by their IUnknown.
  static rt::ISession* For(platform::MediaSessionPtr model) {
    // Held over both the search and the insertion, so two threads asking for the same new session
    // cannot each make an object. It also holds back a destructor, which keeps the model_ of each
    // listed entry readable during the search.
    std::lock_guard guard(live_lock_);
    // An entry may have dropped to zero references while its destructor waits for the lock.
    // TryAddRef refuses it, the search goes on, and a second object is made for the same model
    // session; the destructor then erases just its own pointer and leaves the new one listed.
    for (Session* live : live_)
      if (live->model_->SameSession(*model) && live->TryAddRef()) return live;
    // Starts with one reference, which belongs to the caller. The table adds none, so being listed
    // does not keep a session alive.
    auto* made = new Session(std::move(model));
    live_.push_back(made);
    return made;
  }
  HRESULT STDMETHODCALLTYPE get_SourceAppUserModelId(HSTRING* value) override {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    return Guard([&] { *value = MakeHstring(model_->SourceAppUserModelId()); });
  }
  HRESULT STDMETHODCALLTYPE
  TryGetMediaPropertiesAsync(rt::IAsyncOperation<rt::IMediaProperties*>** op) override {
    if (op == nullptr) return E_POINTER;
    *op = nullptr;
    // The model's operation is started first and then wrapped. If starting it throws, op stays
    // null and the error is reported here, not through the operation.
    return Guard([&] {
      *op = NewOperation<platform::MediaPropertiesPtr, rt::IMediaProperties*>(
          model_->TryGetMediaPropertiesAsync());
    });
  }
  HRESULT STDMETHODCALLTYPE GetTimelineProperties(rt::ITimelineProperties** value) override {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    // Unlike sessions, these objects are not shared: each call wraps the model's answer in a new
    // one that the caller must release.
    return Guard([&] { *value = new Timeline(model_->GetTimelineProperties()); });
  }
  HRESULT STDMETHODCALLTYPE GetPlaybackInfo(rt::IPlaybackInfo** value) override {
    if (value == nullptr) return E_POINTER;
    *value = nullptr;
    return Guard([&] { *value = new PlaybackInfo(model_->GetPlaybackInfo()); });
  }
  HRESULT STDMETHODCALLTYPE TryPlayAsync(rt::IAsyncOperation<AbiBool>** op) override {
    return Request(op, &platform::MediaSession::TryPlayAsync);
  }
  HRESULT STDMETHODCALLTYPE TryPauseAsync(rt::IAsyncOperation<AbiBool>** op) override {
    return Request(op, &platform::MediaSession::TryPauseAsync);
  }
  HRESULT STDMETHODCALLTYPE TrySkipNextAsync(rt::IAsyncOperation<AbiBool>** op) override {
    return Request(op, &platform::MediaSession::TrySkipNextAsync);
  }
  HRESULT STDMETHODCALLTYPE TrySkipPreviousAsync(rt::IAsyncOperation<AbiBool>** op) override {
    return Request(op, &platform::MediaSession::TrySkipPreviousAsync);
  }
  HRESULT STDMETHODCALLTYPE TryStopAsync(rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryRecordAsync(rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryFastForwardAsync(rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryRewindAsync(rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangeChannelUpAsync(rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangeChannelDownAsync(rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryTogglePlayPauseAsync(rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangeAutoRepeatModeAsync(INT32,
                                                         rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangePlaybackRateAsync(DOUBLE,
                                                       rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE TryChangeShuffleActiveAsync(AbiBool,
                                                        rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  TryChangePlaybackPositionAsync(INT64, rt::IAsyncOperation<AbiBool>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE add_TimelinePropertiesChanged(rt::TimelineChangedHandler* handler,
                                                          EventRegistrationToken* token) override {
    // A plain pointer is enough for the lambdas, since events_ is destroyed before model_ and so
    // the last remove still finds the model alive.
    platform::MediaSession* m = model_.get();
    return events_.Add(
        handler, static_cast<rt::ISession*>(this), rt::kTimelineChangedHandlerIid, token,
        [m](platform::EventHandler h) { return m->AddTimelinePropertiesChanged(h); },
        [m](platform::EventToken t) { m->RemoveTimelinePropertiesChanged(t); });
  }
  HRESULT STDMETHODCALLTYPE remove_TimelinePropertiesChanged(EventRegistrationToken t) override {
    // No event has to be named: the relay stored under the token carries the matching remove of
    // the model.
    return events_.Remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_PlaybackInfoChanged(rt::PlaybackInfoChangedHandler* handler,
                                                    EventRegistrationToken* token) override {
    platform::MediaSession* m = model_.get();
    return events_.Add(
        handler, static_cast<rt::ISession*>(this), rt::kPlaybackInfoChangedHandlerIid, token,
        [m](platform::EventHandler h) { return m->AddPlaybackInfoChanged(h); },
        [m](platform::EventToken t) { m->RemovePlaybackInfoChanged(t); });
  }
  HRESULT STDMETHODCALLTYPE remove_PlaybackInfoChanged(EventRegistrationToken t) override {
    return events_.Remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_MediaPropertiesChanged(rt::MediaPropertiesChangedHandler* handler,
                                                       EventRegistrationToken* token) override {
    platform::MediaSession* m = model_.get();
    return events_.Add(
        handler, static_cast<rt::ISession*>(this), rt::kMediaPropertiesChangedHandlerIid, token,
        [m](platform::EventHandler h) { return m->AddMediaPropertiesChanged(h); },
        [m](platform::EventToken t) { m->RemoveMediaPropertiesChanged(t); });
  }
  HRESULT STDMETHODCALLTYPE remove_MediaPropertiesChanged(EventRegistrationToken t) override {
    return events_.Remove(t);
  }

 private:
  // The common path of the four requests that are implemented. The model's bool arrives later
  // through GetResults, where ToAbi makes true into 1 and false into 0; an error thrown while
  // starting leaves op null.
  HRESULT Request(rt::IAsyncOperation<AbiBool>** op,
                  platform::AsyncOperationPtr<bool> (platform::MediaSession::*call)()) {
    if (op == nullptr) return E_POINTER;
    *op = nullptr;
    return Guard([&] { *op = NewOperation<bool, AbiBool>(((*model_).*call)()); });
  }
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, rt::kSessionIid)) *out = static_cast<rt::ISession*>(this);
    return S_OK;
  }
  explicit Session(platform::MediaSessionPtr model) : model_(std::move(model)) {}
  // The entry must go before the members do, because For reads model_ of what it finds in the
  // table. The guard ends with this body, so events_ unsubscribes afterwards without live_lock_,
  // and a handler still running then can call Session::For.
  ~Session() override {
    std::lock_guard guard(live_lock_);
    std::erase(live_, this);
  }
  static inline std::mutex live_lock_;
  // Plain pointers without references, guarded by live_lock_. An object is listed from its
  // creation in For until its destructor has run.
  static inline std::vector<Session*> live_;
  platform::MediaSessionPtr model_;
  FaceEvents events_;  // declared after the model: it goes first
};

class SessionList final : public RtObject<rt::IVectorView<rt::ISession*>> {
 public:
  explicit SessionList(std::unique_ptr<platform::SessionList> model) : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, rt::ISession** item) override {
    if (item == nullptr) return E_POINTER;
    *item = nullptr;
    // The index is passed on as it is; if the model throws for it, item stays null and the error
    // becomes the result. Going through For gives the same object for a session already held from
    // another list.
    return Guard([&] { *item = Session::For(model_->GetAt(index)); });
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    if (size == nullptr) return E_POINTER;
    return Guard([&] { *size = model_->Size(); });
  }
  HRESULT STDMETHODCALLTYPE IndexOf(rt::ISession*, UINT32*, AbiBool*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMany(UINT32, UINT32, rt::ISession**, UINT32*) override {
    return E_NOTIMPL;
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, rt::kSessionVectorViewIid))
      *out = static_cast<rt::IVectorView<rt::ISession*>*>(this);
    return S_OK;
  }
  std::unique_ptr<platform::SessionList> model_;
};

// Not kept in a table as sessions are, so two results can be different Manager objects, each with
// its own handlers, while the sessions they hand out are still shared.
class Manager final : public RtObject<rt::ISessionManager> {
 public:
  explicit Manager(platform::SessionManagerPtr model) : model_(std::move(model)) {}
  HRESULT STDMETHODCALLTYPE GetCurrentSession(rt::ISession** session) override {
    if (session == nullptr) return E_POINTER;
    *session = nullptr;
    return Guard([&] {
      // With no current session the caller gets S_OK and a null pointer, so success alone does not
      // mean there is a session.
      if (auto current = model_->GetCurrentSession()) *session = Session::For(std::move(current));
    });
  }
  HRESULT STDMETHODCALLTYPE GetSessions(rt::IVectorView<rt::ISession*>** sessions) override {
    if (sessions == nullptr) return E_POINTER;
    *sessions = nullptr;
    return Guard([&] { *sessions = new SessionList(model_->GetSessions()); });
  }
  HRESULT STDMETHODCALLTYPE add_CurrentSessionChanged(rt::CurrentSessionChangedHandler* handler,
                                                      EventRegistrationToken* token) override {
    // As in Session, the lambdas may hold a plain pointer because events_ goes before model_.
    platform::SessionManager* m = model_.get();
    return events_.Add(
        handler, static_cast<rt::ISessionManager*>(this), rt::kCurrentSessionChangedHandlerIid,
        token, [m](platform::EventHandler h) { return m->AddCurrentSessionChanged(h); },
        [m](platform::EventToken t) { m->RemoveCurrentSessionChanged(t); });
  }
  HRESULT STDMETHODCALLTYPE remove_CurrentSessionChanged(EventRegistrationToken t) override {
    return events_.Remove(t);
  }
  HRESULT STDMETHODCALLTYPE add_SessionsChanged(rt::SessionsChangedHandler* handler,
                                                EventRegistrationToken* token) override {
    platform::SessionManager* m = model_.get();
    return events_.Add(
        handler, static_cast<rt::ISessionManager*>(this), rt::kSessionsChangedHandlerIid, token,
        [m](platform::EventHandler h) { return m->AddSessionsChanged(h); },
        [m](platform::EventToken t) { m->RemoveSessionsChanged(t); });
  }
  HRESULT STDMETHODCALLTYPE remove_SessionsChanged(EventRegistrationToken t) override {
    return events_.Remove(t);
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    if (IsBase(iid) || SameIid(iid, rt::kManagerIid))
      *out = static_cast<rt::ISessionManager*>(this);
    return S_OK;
  }
  platform::SessionManagerPtr model_;
  FaceEvents events_;  // declared after the model: it goes first
};

class ManagerStatics final : public RtObject<IActivationFactory, rt::ISessionManagerStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    if (instance != nullptr) *instance = nullptr;
    return E_NOTIMPL;  // the manager comes only from RequestAsync
  }
  HRESULT STDMETHODCALLTYPE RequestAsync(rt::IAsyncOperation<rt::ISessionManager*>** op) override {
    if (op == nullptr) return E_POINTER;
    *op = nullptr;
    // Returns as soon as the model has started the request. The Manager is made later, when the
    // caller fetches the results of the completed operation.
    return Guard([&] {
      *op = NewOperation<platform::SessionManagerPtr, rt::ISessionManager*>(
          platform::RequestSessionManagerAsync());
    });
  }

 private:
  HRESULT Find(REFIID iid, void** out) override {
    // Both bases derive from IInspectable, so the cast has to choose one. IUnknown must always
    // come back as the same pointer, because COM callers compare it to tell objects apart;
    // changing the base for some of these ids would break that.
    if (IsBase(iid) || IsEqualGUID(iid, __uuidof(IActivationFactory)))
      *out = static_cast<IActivationFactory*>(this);
    else if (SameIid(iid, rt::kManagerStaticsIid))
      *out = static_cast<rt::ISessionManagerStatics*>(this);
    return S_OK;
  }
};

template <class T, class Abi>
rt::ISessionManager* Operation<T, Abi>::ToAbi(platform::SessionManagerPtr manager) {
  // Called from the operation's GetResults. The new object's first reference passes to the caller,
  // and each call makes another object.
  return new Manager(std::move(manager));
}
template <class T, class Abi>
rt::IMediaProperties* Operation<T, Abi>::ToAbi(platform::MediaPropertiesPtr properties) {
  return new MediaProperties(std::move(properties));
}

// Copies by length, since an HSTRING may contain embedded nulls. The cast relies on wchar_t being
// 16 bits wide, as it is on Windows.
std::u16string ClassName(HSTRING id) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(id, &length);
  if (raw == nullptr) return {};
  return std::u16string(reinterpret_cast<const char16_t*>(raw), length);
}

}  // namespace
}  // namespace carvox::sim::face

// What RoGetActivationFactory calls for a class registered with this DLL as its DllPath.
extern "C" HRESULT WINAPI DllGetActivationFactory(HSTRING class_id, IActivationFactory** out) {
  namespace face = carvox::sim::face;
  // The caller owns the one reference of the factory it receives, and a new factory is made for
  // each call. For an unknown class out stays null and the result is CLASS_E_CLASSNOTAVAILABLE.
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  std::u16string name = face::ClassName(class_id);
  if (name == face::rt::kManagerClass) {
    *out = new face::ManagerStatics();
    return S_OK;
  }
  if (name == face::rt::kDataReaderClass) {
    *out = face::NewDataReaderFactory();
    return S_OK;
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}
