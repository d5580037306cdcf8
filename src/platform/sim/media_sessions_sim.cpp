// Linux stand-in for the media session service and the thumbnail streams: apps that publish a
// session, the current session, requests and timelines. Asynchronous operations complete on a
// thread of the desktop's own after SetAsyncDelayMs. Any thread; one lock guards the apps.
//
// Call names for sim::InjectFault (kFail on an asynchronous call ends the operation with the
// code, kCancel ends it cancelled, kHang never completes it, kSlow completes it after its
// delay; a synchronous call throws, or sleeps for kSlow; every name is in sim_calls.h):
//   "Manager.RequestAsync", "Manager.GetCurrentSession", "Manager.GetSessions",
//   "SessionList.Size", "SessionList.GetAt",
//   "Session.SourceAppUserModelId", "Session.TryGetMediaPropertiesAsync",
//   "Session.GetTimelineProperties", "Session.GetPlaybackInfo", "Session.TryPlayAsync",
//   "Session.TryPauseAsync", "Session.TrySkipNextAsync", "Session.TrySkipPreviousAsync",
//   "PlaybackInfo.PlaybackStatus", "Timeline.StartTime", "Timeline.EndTime",
//   "Timeline.Position", "Timeline.LastUpdatedTime",
//   "Properties.Title", "Properties.Artist", "Properties.Thumbnail",
//   "StreamReference.OpenReadAsync", "Stream.Size", "DataReader.Create",
//   "DataReader.LoadAsync", "DataReader.ReadBytes",
//   "Manager.AddCurrentSessionChanged", "Manager.AddSessionsChanged",
//   "Session.AddTimelinePropertiesChanged", "Session.AddPlaybackInfoChanged",
//   "Session.AddMediaPropertiesChanged" and the five "...Remove..." calls of the same names
//   (a faulted remove keeps its handler).
// A failed or faulted request does not reach the app and is not recorded.
// Change events are raised on the desktop's completion thread, never inside a call.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/media_sessions.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_media.h"
#include "platform/sim/sim_real_desktop.h"
#include "platform/system.h"

namespace carvox::sim {

// The mixer's part of the media desktop lives in audio_mixer_sim.cpp.
void ResetMixerDesktop();

namespace {

using platform::AsyncStatus;
using platform::PlatformError;

constexpr uint32_t kErrorDisconnected = 0x80010108;  // RPC_E_DISCONNECTED: the app closed
constexpr uint32_t kDefaultAsyncDelayMs = 1;
constexpr int64_t kTicksPerMs = 10000;

// --- Asynchronous operations ---------------------------------------------------------------

// The caller's completion handlers that the desktop holds, as the system holds them: until
// the operation has ended and the handler has run.
struct HeldCount {
  std::mutex lock;
  std::condition_variable changed;
  int held = 0;
};

HeldCount& TheHeldCount() {
  static HeldCount* count = new HeldCount();  // never destroyed: threads may outlive main
  return *count;
}

class HeldHandler {
 public:
  explicit HeldHandler(std::function<void()> run) : run_(std::move(run)) {
    HeldCount& c = TheHeldCount();
    std::lock_guard guard(c.lock);
    ++c.held;
  }
  ~HeldHandler() {
    run_ = nullptr;  // the caller's code goes before the count says so
    HeldCount& c = TheHeldCount();
    {
      std::lock_guard guard(c.lock);
      --c.held;
    }
    c.changed.notify_all();
  }
  HeldHandler(const HeldHandler&) = delete;
  HeldHandler& operator=(const HeldHandler&) = delete;
  void Run() {
    if (run_) run_();
  }

 private:
  std::function<void()> run_;
};

// The part of an operation that the completion thread finishes; results live in OpState.
struct OpCore {
  std::mutex lock;
  AsyncStatus status = AsyncStatus::kStarted;
  uint32_t error = 0;
  std::unique_ptr<HeldHandler> handler;

  // Ends a running operation and runs its handler outside the lock.
  void Finish(AsyncStatus end, uint32_t code) {
    std::unique_ptr<HeldHandler> run;
    {
      std::lock_guard guard(lock);
      if (status != AsyncStatus::kStarted) return;
      status = end;
      error = code;
      run = std::move(handler);
    }
    if (run) run->Run();
  }
};

template <class T>
struct OpState : OpCore {
  std::optional<T> result;
  bool fetched = false;
};

// --- Change events ---------------------------------------------------------------------------

enum class EventKind { kCurrentSession, kSessions, kTimeline, kPlaybackInfo, kMediaProperties };

constexpr int kManagerSource = 0;  // app ids start at 1

struct Subscription {
  int source;  // kManagerSource or an app id
  EventKind kind;
  platform::EventHandler handler;
};

struct RaisedEvent {
  int source;
  EventKind kind;
};

// Calls the handlers of a raised event (defined with the apps below).
void Deliver(const RaisedEvent& event);

// A delayed operation's end, or (without op) a raised event to deliver.
struct Completion {
  std::chrono::steady_clock::time_point due;
  std::shared_ptr<OpCore> op;
  AsyncStatus end;
  uint32_t code;
  RaisedEvent event;
};

// One thread finishes every delayed operation and delivers every raised event, in order of
// due time. It holds `delivering` while it calls event handlers, so a remove that takes it
// after dropping the subscription knows that its handler is done. Never destroyed: operations
// may still be pending when the process ends.
struct Completer {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Completion> queue;
  bool started = false;
  std::mutex delivering;
  uint64_t events_raised = 0;
  uint64_t events_delivered = 0;
  std::condition_variable delivered;

  // Returns once no handler is running; those removed meanwhile are not called again.
  void Quiesce() { std::lock_guard guard(delivering); }

  void AddEvent(RaisedEvent event) {
    {
      std::lock_guard guard(lock);
      ++events_raised;
    }
    Add({std::chrono::steady_clock::now(), nullptr, AsyncStatus::kStarted, 0, event});
  }

  bool Flush(std::chrono::milliseconds bound) {
    std::unique_lock guard(lock);
    const uint64_t target = events_raised;
    return delivered.wait_for(guard, bound, [&] { return events_delivered >= target; });
  }

  void Add(Completion completion) {
    {
      std::lock_guard guard(lock);
      queue.push_back(std::move(completion));
      if (!started) {
        started = true;
        std::thread([this] { Run(); }).detach();
      }
    }
    changed.notify_all();
  }

  void Run() {
    // Its own name, not the one it inherits from the worker that started it, so that tests
    // which count the worker's threads by name do not take it for a second worker.
    platform::NameCurrentThread(u"sim completion");
    std::unique_lock guard(lock);
    for (;;) {
      if (queue.empty()) {
        changed.wait(guard);
        continue;
      }
      auto next = queue.begin();
      for (auto it = queue.begin(); it != queue.end(); ++it)
        if (it->due < next->due) next = it;
      if (next->due > std::chrono::steady_clock::now()) {
        // A copy: an Add during the wait may move the queue's elements.
        const auto due = next->due;
        changed.wait_until(guard, due);
        continue;
      }
      Completion done = std::move(*next);
      queue.erase(next);
      guard.unlock();
      if (done.op) {
        done.op->Finish(done.end, done.code);
        done.op.reset();
        guard.lock();
      } else {
        {
          std::lock_guard busy(delivering);
          Deliver(done.event);
        }
        guard.lock();
        ++events_delivered;
        delivered.notify_all();
      }
    }
  }
};

Completer& TheCompleter() {
  static Completer* completer = new Completer();
  return *completer;
}

template <class T>
class SimOperation : public platform::AsyncOperation<T> {
 public:
  explicit SimOperation(std::shared_ptr<OpState<T>> state) : state_(std::move(state)) {}

  AsyncStatus Status() override {
    std::lock_guard guard(state_->lock);
    return state_->status;
  }
  uint32_t ErrorCode() override {
    std::lock_guard guard(state_->lock);
    return state_->error;
  }
  void OnCompleted(std::function<void()> handler) override {
    {
      std::lock_guard guard(state_->lock);
      if (state_->status == AsyncStatus::kStarted) {
        state_->handler = std::make_unique<HeldHandler>(std::move(handler));
        return;
      }
    }
    handler();
  }
  T GetResults() override {
    std::lock_guard guard(state_->lock);
    if (state_->status == AsyncStatus::kError) throw PlatformError(state_->error);
    if (state_->status != AsyncStatus::kCompleted || state_->fetched)
      throw PlatformError(platform::kErrorIllegalMethodCall);
    state_->fetched = true;
    return std::move(*state_->result);
  }
  void Cancel() override { state_->Finish(AsyncStatus::kCanceled, 0); }

 private:
  std::shared_ptr<OpState<T>> state_;
};

uint32_t AsyncDelayMs();
uint32_t ThumbnailDelayMs();

// An operation that ends as the fault says, or completes with result after the delay.
template <class T>
platform::AsyncOperationPtr<T> StartOperation(const Fault* fault, std::optional<T> result,
                                              uint32_t delay = AsyncDelayMs()) {
  auto state = std::make_shared<OpState<T>>();
  state->result = std::move(result);
  AsyncStatus end = AsyncStatus::kCompleted;
  uint32_t code = 0;
  if (fault != nullptr && fault->kind == FaultKind::kSlow) {
    delay = fault->delay_ms;
  } else if (fault != nullptr) {
    if (fault->kind == FaultKind::kHang) return std::make_unique<SimOperation<T>>(state);
    end = fault->kind == FaultKind::kCancel ? AsyncStatus::kCanceled : AsyncStatus::kError;
    code = fault->kind == FaultKind::kCancel ? 0 : fault->code;
  }
  if (delay == 0) {
    state->Finish(end, code);
  } else {
    TheCompleter().Add({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay),
                        state,
                        end,
                        code,
                        {}});
  }
  return std::make_unique<SimOperation<T>>(std::move(state));
}

// Notes the call and reports its fault, if any (a slow one too: it still yields a result).
bool Faulted(std::string_view call, Fault* fault) {
  NoteCall(call);
  return TakeFault(call, fault);
}

// Whether the operation ends without its result.
bool Fails(bool faulted, const Fault& fault) {
  return faulted && fault.kind != FaultKind::kSlow;
}

// --- The apps ------------------------------------------------------------------------------

struct App {
  std::u16string app_id;
  std::vector<SimTrack> tracks;
  int track = 0;
  int32_t status = platform::kPlaybackPaused;
  bool refuses = false;
  bool events_stopped = false;
  int64_t update_interval_ms = 0;
  // Where playback was at anchor_time (system time, 100 ns units).
  int64_t anchor_position_ms = 0;
  int64_t anchor_time = 0;
  // The timeline as last published to the service.
  int64_t published_position_ms = 0;
  int64_t published_time = 0;
};

struct MediaDesktop {
  std::mutex lock;
  std::map<int, App> apps;  // by id, so in the order the apps opened
  int next_app = 1;
  int current = -1;
  std::vector<MediaRequest> requests;
  uint32_t async_delay_ms = kDefaultAsyncDelayMs;
  uint32_t thumbnail_delay_ms = 0;                // 0: the general delay
  std::map<int64_t, Subscription> subscriptions;  // by token
  int64_t next_token = 1;
  bool manager_events_stopped = false;
};

MediaDesktop& TheMedia() {
  static MediaDesktop* media = new MediaDesktop();  // never destroyed: threads may outlive main
  return *media;
}

void Deliver(const RaisedEvent& event) {
  std::vector<platform::EventHandler> handlers;
  {
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    for (const auto& [token, subscription] : m.subscriptions)
      if (subscription.source == event.source && subscription.kind == event.kind)
        handlers.push_back(subscription.handler);
  }
  for (const platform::EventHandler& handler : handlers) handler.invoke(handler.context);
}

// Called with the desktop's lock held, by every change of the model.
void Raise(MediaDesktop& m, int source, EventKind kind) {
  if (source == kManagerSource) {
    if (m.manager_events_stopped) return;
  } else {
    auto app = m.apps.find(source);
    if (app == m.apps.end() || app->second.events_stopped) return;
  }
  TheCompleter().AddEvent({source, kind});
}

platform::EventToken Subscribe(std::string_view call, int source, EventKind kind,
                               platform::EventHandler handler) {
  ThrowIfFault(call);
  if (handler.invoke == nullptr) throw PlatformError(platform::kErrorPointer);
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  int64_t token = m.next_token++;
  m.subscriptions[token] = {source, kind, handler};
  return {token};
}

void Unsubscribe(std::string_view call, platform::EventToken token) {
  ThrowIfFault(call);
  {
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    m.subscriptions.erase(token.value);
  }
  TheCompleter().Quiesce();
}

uint32_t AsyncDelayMs() {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  return m.async_delay_ms;
}

uint32_t ThumbnailDelayMs() {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  return m.thumbnail_delay_ms != 0 ? m.thumbnail_delay_ms : m.async_delay_ms;
}

int64_t LengthMs(const App& app) {
  if (app.track < 0 || app.track >= static_cast<int>(app.tracks.size())) return 0;
  return app.tracks[app.track].length_ms;
}

int64_t PositionNow(const App& app, int64_t now) {
  int64_t position = app.anchor_position_ms;
  if (app.status == platform::kPlaybackPlaying) position += (now - app.anchor_time) / kTicksPerMs;
  int64_t length = LengthMs(app);
  if (length > 0 && position > length) position = length;
  return position;
}

// Fixes the running position and publishes it, as an app does on every change of state.
void Reanchor(App& app, int64_t position_ms) {
  int64_t now = platform::PreciseSystemTime();
  app.anchor_position_ms = position_ms;
  app.anchor_time = now;
  app.published_position_ms = position_ms;
  app.published_time = now;
}

App* FindApp(MediaDesktop& m, int id) {
  auto it = m.apps.find(id);
  return it == m.apps.end() ? nullptr : &it->second;
}

App& OpenApp(MediaDesktop& m, int id) {
  App* app = FindApp(m, id);
  if (app == nullptr) throw PlatformError(kErrorDisconnected);
  return *app;
}

// Carries out a request for the app; returns whether the app accepted it.
bool ApplyRequest(int id, const char* command) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App& app = OpenApp(m, id);
  bool accepted = !app.refuses;
  m.requests.push_back({id, command, accepted, platform::TickCount64()});
  if (!accepted) return false;
  int64_t now = platform::PreciseSystemTime();
  std::string_view what = command;
  if (what == "play" || what == "pause") {
    Reanchor(app, PositionNow(app, now));
    app.status = what == "play" ? platform::kPlaybackPlaying : platform::kPlaybackPaused;
    Raise(m, id, EventKind::kPlaybackInfo);
  } else {
    if (what == "next" && app.track + 1 < static_cast<int>(app.tracks.size())) ++app.track;
    if (what == "previous" && app.track > 0) --app.track;
    Reanchor(app, 0);
    Raise(m, id, EventKind::kMediaProperties);
  }
  Raise(m, id, EventKind::kTimeline);
  return true;
}

// --- Thumbnails ----------------------------------------------------------------------------

class ThumbnailStream : public SimStream {
 public:
  explicit ThumbnailStream(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  uint64_t Size() override {
    ThrowIfFault("Stream.Size");
    return bytes_->size();
  }
  const std::vector<uint8_t>& Bytes() const override { return *bytes_; }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

class ThumbnailReference : public platform::StreamReference {
 public:
  explicit ThumbnailReference(std::shared_ptr<const std::vector<uint8_t>> bytes)
      : bytes_(std::move(bytes)) {}
  platform::AsyncOperationPtr<platform::RandomAccessStreamPtr> OpenReadAsync() override {
    Fault fault;
    bool faulted = Faulted("StreamReference.OpenReadAsync", &fault);
    std::optional<platform::RandomAccessStreamPtr> stream;
    if (!Fails(faulted, fault)) stream = std::make_unique<ThumbnailStream>(bytes_);
    return StartOperation(faulted ? &fault : nullptr, std::move(stream), ThumbnailDelayMs());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> bytes_;
};

// Loads from the stream's bytes; the stream must outlive the reader, as on Windows.
class SimDataReader : public platform::DataReader {
 public:
  explicit SimDataReader(const SimStream& stream) : stream_(stream) {}
  platform::AsyncOperationPtr<uint32_t> LoadAsync(uint32_t count) override {
    Fault fault;
    bool faulted = Faulted("DataReader.LoadAsync", &fault);
    std::optional<uint32_t> loaded;
    if (!Fails(faulted, fault)) {
      size_t available = stream_.Bytes().size() - read_end_;
      uint32_t take = available < count ? static_cast<uint32_t>(available) : count;
      read_end_ += take;
      loaded = take;
    }
    return StartOperation(faulted ? &fault : nullptr, loaded, ThumbnailDelayMs());
  }
  void ReadBytes(uint32_t count, uint8_t* out) override {
    ThrowIfFault("DataReader.ReadBytes");
    if (count > read_end_ - read_start_) throw PlatformError(0x8000000B);  // E_BOUNDS
    const std::vector<uint8_t>& bytes = stream_.Bytes();
    std::copy(bytes.begin() + static_cast<ptrdiff_t>(read_start_),
              bytes.begin() + static_cast<ptrdiff_t>(read_start_ + count), out);
    read_start_ += count;
  }

 private:
  const SimStream& stream_;
  size_t read_start_ = 0;  // next byte to hand out
  size_t read_end_ = 0;    // end of what was loaded
};

// --- Sessions ------------------------------------------------------------------------------

class SimPlaybackInfo : public platform::PlaybackInfo {
 public:
  explicit SimPlaybackInfo(int32_t status) : status_(status) {}
  int32_t PlaybackStatus() override {
    ThrowIfFault("PlaybackInfo.PlaybackStatus");
    return status_;
  }

 private:
  int32_t status_;
};

class SimTimeline : public platform::TimelineProperties {
 public:
  SimTimeline(int64_t end, int64_t position, int64_t updated)
      : end_(end), position_(position), updated_(updated) {}
  int64_t StartTime() override {
    ThrowIfFault("Timeline.StartTime");
    return 0;
  }
  int64_t EndTime() override {
    ThrowIfFault("Timeline.EndTime");
    return end_;
  }
  int64_t Position() override {
    ThrowIfFault("Timeline.Position");
    return position_;
  }
  int64_t LastUpdatedTime() override {
    ThrowIfFault("Timeline.LastUpdatedTime");
    return updated_;
  }

 private:
  int64_t end_, position_, updated_;
};

class SimProperties : public platform::MediaProperties {
 public:
  SimProperties(std::u16string title, std::u16string artist,
                std::shared_ptr<const std::vector<uint8_t>> thumbnail)
      : title_(std::move(title)), artist_(std::move(artist)), thumbnail_(std::move(thumbnail)) {}
  std::u16string Title() override {
    ThrowIfFault("Properties.Title");
    return title_;
  }
  std::u16string Artist() override {
    ThrowIfFault("Properties.Artist");
    return artist_;
  }
  std::unique_ptr<platform::StreamReference> Thumbnail() override {
    ThrowIfFault("Properties.Thumbnail");
    if (!thumbnail_) return nullptr;
    return std::make_unique<ThumbnailReference>(thumbnail_);
  }

 private:
  std::u16string title_, artist_;
  std::shared_ptr<const std::vector<uint8_t>> thumbnail_;
};

class SimSession : public platform::MediaSession {
 public:
  explicit SimSession(int app) : app_(app) {}

  std::u16string SourceAppUserModelId() override {
    ThrowIfFault("Session.SourceAppUserModelId");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    return OpenApp(m, app_).app_id;
  }

  platform::AsyncOperationPtr<platform::MediaPropertiesPtr> TryGetMediaPropertiesAsync() override {
    Fault fault;
    bool faulted = Faulted("Session.TryGetMediaPropertiesAsync", &fault);
    std::optional<platform::MediaPropertiesPtr> properties;
    if (!Fails(faulted, fault)) {
      MediaDesktop& m = TheMedia();
      std::lock_guard guard(m.lock);
      App& app = OpenApp(m, app_);
      if (app.track >= 0 && app.track < static_cast<int>(app.tracks.size())) {
        const SimTrack& track = app.tracks[app.track];
        std::shared_ptr<const std::vector<uint8_t>> thumbnail;
        if (!track.thumbnail.empty())
          thumbnail = std::make_shared<const std::vector<uint8_t>>(track.thumbnail);
        properties = std::make_unique<SimProperties>(track.title, track.artist, thumbnail);
      } else {
        properties = std::make_unique<SimProperties>(u"", u"", nullptr);
      }
    }
    return StartOperation(faulted ? &fault : nullptr, std::move(properties));
  }

  std::unique_ptr<platform::TimelineProperties> GetTimelineProperties() override {
    ThrowIfFault("Session.GetTimelineProperties");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    App& app = OpenApp(m, app_);
    int64_t now = platform::PreciseSystemTime();
    bool due = app.update_interval_ms == 0 ||
               (app.status == platform::kPlaybackPlaying &&
                now - app.published_time >= app.update_interval_ms * kTicksPerMs);
    if (due) {
      app.published_position_ms = PositionNow(app, now);
      app.published_time = now;
    }
    return std::make_unique<SimTimeline>(
        LengthMs(app) * kTicksPerMs, app.published_position_ms * kTicksPerMs, app.published_time);
  }

  std::unique_ptr<platform::PlaybackInfo> GetPlaybackInfo() override {
    ThrowIfFault("Session.GetPlaybackInfo");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    return std::make_unique<SimPlaybackInfo>(OpenApp(m, app_).status);
  }

  platform::AsyncOperationPtr<bool> TryPlayAsync() override {
    return Request("Session.TryPlayAsync", "play");
  }
  platform::AsyncOperationPtr<bool> TryPauseAsync() override {
    return Request("Session.TryPauseAsync", "pause");
  }
  platform::AsyncOperationPtr<bool> TrySkipNextAsync() override {
    return Request("Session.TrySkipNextAsync", "next");
  }
  platform::AsyncOperationPtr<bool> TrySkipPreviousAsync() override {
    return Request("Session.TrySkipPreviousAsync", "previous");
  }

  platform::EventToken AddTimelinePropertiesChanged(platform::EventHandler handler) override {
    return Subscribe("Session.AddTimelinePropertiesChanged", app_, EventKind::kTimeline, handler);
  }
  void RemoveTimelinePropertiesChanged(platform::EventToken token) override {
    Unsubscribe("Session.RemoveTimelinePropertiesChanged", token);
  }
  platform::EventToken AddPlaybackInfoChanged(platform::EventHandler handler) override {
    return Subscribe("Session.AddPlaybackInfoChanged", app_, EventKind::kPlaybackInfo, handler);
  }
  void RemovePlaybackInfoChanged(platform::EventToken token) override {
    Unsubscribe("Session.RemovePlaybackInfoChanged", token);
  }
  platform::EventToken AddMediaPropertiesChanged(platform::EventHandler handler) override {
    return Subscribe("Session.AddMediaPropertiesChanged", app_, EventKind::kMediaProperties,
                     handler);
  }
  void RemoveMediaPropertiesChanged(platform::EventToken token) override {
    Unsubscribe("Session.RemoveMediaPropertiesChanged", token);
  }

 private:
  platform::AsyncOperationPtr<bool> Request(std::string_view call, const char* command) {
    Fault fault;
    const bool faulted = Faulted(call, &fault);
    if (Fails(faulted, fault)) return StartOperation<bool>(&fault, std::nullopt);
    return StartOperation<bool>(faulted ? &fault : nullptr, ApplyRequest(app_, command));
  }

  int app_;
};

class SimSessionList : public platform::SessionList {
 public:
  explicit SimSessionList(std::vector<int> apps) : apps_(std::move(apps)) {}
  uint32_t Size() override {
    ThrowIfFault("SessionList.Size");
    return static_cast<uint32_t>(apps_.size());
  }
  platform::MediaSessionPtr GetAt(uint32_t index) override {
    ThrowIfFault("SessionList.GetAt");
    if (index >= apps_.size()) throw PlatformError(0x8000000B);  // E_BOUNDS
    return std::make_unique<SimSession>(apps_[index]);
  }

 private:
  std::vector<int> apps_;
};

class SimManager : public platform::SessionManager {
 public:
  platform::MediaSessionPtr GetCurrentSession() override {
    ThrowIfFault("Manager.GetCurrentSession");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    if (FindApp(m, m.current) == nullptr) return nullptr;
    return std::make_unique<SimSession>(m.current);
  }
  std::unique_ptr<platform::SessionList> GetSessions() override {
    ThrowIfFault("Manager.GetSessions");
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    std::vector<int> ids;
    for (const auto& [id, app] : m.apps) ids.push_back(id);
    return std::make_unique<SimSessionList>(std::move(ids));
  }
  platform::EventToken AddCurrentSessionChanged(platform::EventHandler handler) override {
    return Subscribe("Manager.AddCurrentSessionChanged", kManagerSource, EventKind::kCurrentSession,
                     handler);
  }
  void RemoveCurrentSessionChanged(platform::EventToken token) override {
    Unsubscribe("Manager.RemoveCurrentSessionChanged", token);
  }
  platform::EventToken AddSessionsChanged(platform::EventHandler handler) override {
    return Subscribe("Manager.AddSessionsChanged", kManagerSource, EventKind::kSessions, handler);
  }
  void RemoveSessionsChanged(platform::EventToken token) override {
    Unsubscribe("Manager.RemoveSessionsChanged", token);
  }
};

}  // namespace

// --- Control -------------------------------------------------------------------------------

void ResetMediaDesktop() {
  {
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    m.apps.clear();
    m.next_app = 1;
    m.current = -1;
    m.requests.clear();
    m.async_delay_ms = kDefaultAsyncDelayMs;
    m.thumbnail_delay_ms = 0;
    m.subscriptions.clear();
    m.manager_events_stopped = false;
  }
  TheCompleter().Quiesce();
  ResetMixerDesktop();
}

int AddMediaApp(const std::u16string& app_id, std::vector<SimTrack> tracks) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  int id = m.next_app++;
  App& app = m.apps[id];
  app.app_id = app_id;
  app.tracks = std::move(tracks);
  Reanchor(app, 0);
  Raise(m, kManagerSource, EventKind::kSessions);
  return id;
}

void RemoveMediaApp(int app) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  if (m.apps.erase(app) == 0) return;
  Raise(m, kManagerSource, EventKind::kSessions);
  if (m.current == app) Raise(m, kManagerSource, EventKind::kCurrentSession);
}

void SetPlaybackStatus(int id, int32_t status) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  if (app == nullptr) return;
  Reanchor(*app, PositionNow(*app, platform::PreciseSystemTime()));
  app->status = status;
  Raise(m, id, EventKind::kPlaybackInfo);
  Raise(m, id, EventKind::kTimeline);
}

int32_t PlaybackStatusOf(int id) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  return app == nullptr ? platform::kPlaybackClosed : app->status;
}

void SetTrack(int id, int index) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  if (app == nullptr || index < 0 || index >= static_cast<int>(app->tracks.size())) return;
  app->track = index;
  Reanchor(*app, 0);
  Raise(m, id, EventKind::kMediaProperties);
  Raise(m, id, EventKind::kTimeline);
}

int TrackOf(int id) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  return app == nullptr ? -1 : app->track;
}

void SetPositionMs(int id, int64_t position_ms) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  if (app == nullptr) return;
  Reanchor(*app, position_ms);
  Raise(m, id, EventKind::kTimeline);
}

int64_t PositionMsOf(int id) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  return app == nullptr ? -1 : PositionNow(*app, platform::PreciseSystemTime());
}

void SetRefusesRequests(int id, bool refuses) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  if (app != nullptr) app->refuses = refuses;
}

void SetTimelineUpdateIntervalMs(int id, int64_t interval_ms) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  if (app != nullptr) app->update_interval_ms = interval_ms < 0 ? 0 : interval_ms;
}

void SetCurrentSession(int app) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  m.current = app;
  Raise(m, kManagerSource, EventKind::kCurrentSession);
}

void SetAppEventsStopped(int id, bool stopped) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  if (app != nullptr) app->events_stopped = stopped;
}

void SetManagerEventsStopped(bool stopped) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  m.manager_events_stopped = stopped;
}

int EventSubscriptionCount() {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  return static_cast<int>(m.subscriptions.size());
}

bool FlushEvents() {
  return TheCompleter().Flush(std::chrono::milliseconds(5000));
}

void SetTrackThumbnail(int id, int index, std::vector<uint8_t> thumbnail) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App* app = FindApp(m, id);
  if (app == nullptr || index < 0 || index >= static_cast<int>(app->tracks.size())) return;
  app->tracks[index].thumbnail = std::move(thumbnail);
  if (index == app->track) Raise(m, id, EventKind::kMediaProperties);
}

std::vector<MediaRequest> Requests() {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  return m.requests;
}

void ClearRequests() {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  m.requests.clear();
}

std::vector<MediaRequest> TakeRequests() {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  std::vector<MediaRequest> taken;
  taken.swap(m.requests);
  return taken;
}

void SetAsyncDelayMs(uint32_t delay_ms) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  m.async_delay_ms = delay_ms;
}

void SetThumbnailDelayMs(uint32_t delay_ms) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  m.thumbnail_delay_ms = delay_ms;
}

}  // namespace carvox::sim

namespace carvox::platform {

AsyncOperationPtr<SessionManagerPtr> RequestSessionManagerAsync() {
  if (sim::RealDesktopInUse()) throw PlatformError(kErrorClassNotRegistered);  // as under Wine
  sim::Fault fault;
  bool faulted = sim::Faulted("Manager.RequestAsync", &fault);
  std::optional<SessionManagerPtr> manager;
  if (!sim::Fails(faulted, fault)) manager = std::make_unique<sim::SimManager>();
  return sim::StartOperation(faulted ? &fault : nullptr, std::move(manager));
}

bool WaitUntilHandlersReleased(uint32_t bound_ms) {
  sim::HeldCount& c = sim::TheHeldCount();
  std::unique_lock guard(c.lock);
  return c.changed.wait_for(guard, std::chrono::milliseconds(bound_ms),
                            [&c] { return c.held == 0; });
}

std::unique_ptr<DataReader> CreateDataReader(RandomAccessStream& stream) {
  sim::ThrowIfFault("DataReader.Create");
  if (std::unique_ptr<DataReader> own = stream.OwnReader()) return own;
  auto* sim_stream = dynamic_cast<sim::SimStream*>(&stream);
  if (sim_stream == nullptr) throw PlatformError(0x80004002);  // E_NOINTERFACE
  return std::make_unique<sim::SimDataReader>(*sim_stream);
}

}  // namespace carvox::platform
