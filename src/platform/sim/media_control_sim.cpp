// The control API of the simulated desktop's media apps (sim_media.h).
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/sim/media_async_sim.h"
#include "platform/sim/media_model_sim.h"
#include "platform/sim/sim_internal.h"
#include "platform/sim/sim_media.h"
#include "platform/system.h"

namespace carvox::sim {

// The mixer's part of the media desktop lives in audio_mixer_sim.cpp.
void ResetMixerDesktop();

// Not to be called from an event handler: Quiesce waits for the running handler to return, so a
// handler that called this would wait for itself.
void ResetMediaDesktop() {
  {
    MediaDesktop& m = TheMedia();
    std::lock_guard guard(m.lock);
    m.apps.clear();
    // Ids start over, so an id kept from before the reset may name a new app afterwards.
    m.next_app = 1;
    m.current = -1;
    m.requests.clear();
    m.async_delay_ms = kDefaultAsyncDelayMs;
    m.thumbnail_delay_ms = 0;
    m.subscriptions.clear();
    m.manager_events_stopped = false;
  }
  // Runs after the desktop's lock is released, because a handler still running may need that lock
  // to return, and holding it here would block both threads. The subscriptions are already cleared
  // by then, so no removed handler starts afterwards.
  TheCompleter().Quiesce();
  ResetHandlerReleaseWaits();
  ResetMixerDesktop();
}

int AddMediaApp(const std::u16string& app_id, std::vector<SimTrack> tracks) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  int id = m.next_app++;
  App& app = m.apps[id];
  app.app_id = app_id;
  for (SimTrack& track : tracks) {
    // A shared picture that came with the track wins over its raw bytes. Either way the bytes end
    // up in shared_thumbnail alone.
    if (track.shared_thumbnail == nullptr && !track.thumbnail.empty()) {
      track.shared_thumbnail =
          std::make_shared<const std::vector<uint8_t>>(std::move(track.thumbnail));
    }
    track.thumbnail.clear();
  }
  app.tracks = std::move(tracks);
  Reanchor(app, 0);
  Raise(m, kManagerSource, EventKind::kSessions);
  return id;
}

void RemoveMediaApp(int app) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  // An unknown or already removed id raises nothing.
  if (m.apps.erase(app) == 0) return;
  Raise(m, kManagerSource, EventKind::kSessions);
  // The current id is left as it was. It finds no app from then on, since ids are not reused
  // before a reset.
  if (m.current == app) Raise(m, kManagerSource, EventKind::kCurrentSession);
}

namespace {

// Runs change(desktop, app) under the desktop's lock while the app is open; a closed app
// takes no changes.
template <class Change>
void ChangeApp(int id, Change change) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  if (App* app = FindApp(m, id)) change(m, *app);
}

// What read(app) gives under the desktop's lock, or closed once the app has closed.
template <class T, class Read>
T ReadApp(int id, T closed, Read read) {
  // T comes from the closed value, so callers spell out its type: a plain -1 would make it int and
  // cut off positions above 2147483647 ms.
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  const App* app = FindApp(m, id);
  return app == nullptr ? closed : read(*app);
}

bool HasTrack(const App& app, int index) {
  return index >= 0 && index < static_cast<int>(app.tracks.size());
}

}  // namespace

void SetPlaybackStatus(int id, int32_t status) {
  ChangeApp(id, [&](MediaDesktop& m, App& app) {
    // The position is fixed before the new status is stored, so it is worked out under the status
    // that held until now.
    Reanchor(app, PositionNow(app, platform::PreciseSystemTime()));
    app.status = status;
    Raise(m, id, EventKind::kPlaybackInfo);
    Raise(m, id, EventKind::kTimeline);
  });
}

int32_t PlaybackStatusOf(int id) {
  return ReadApp(id, int32_t{platform::kPlaybackClosed}, [](const App& app) { return app.status; });
}

void SetTrack(int id, int index) {
  ChangeApp(id, [&](MediaDesktop& m, App& app) {
    // An index out of range changes nothing and raises nothing, while choosing the present track
    // again restarts it at 0 and raises both events.
    if (!HasTrack(app, index)) return;
    app.track = index;
    Reanchor(app, 0);
    Raise(m, id, EventKind::kMediaProperties);
    Raise(m, id, EventKind::kTimeline);
  });
}

int TrackOf(int id) {
  return ReadApp(id, -1, [](const App& app) { return app.track; });
}

void SetPositionMs(int id, int64_t position_ms) {
  ChangeApp(id, [&](MediaDesktop& m, App& app) {
    Reanchor(app, position_ms);
    Raise(m, id, EventKind::kTimeline);
  });
}

int64_t PositionMsOf(int id) {
  return ReadApp(id, int64_t{-1},
                 [](const App& app) { return PositionNow(app, platform::PreciseSystemTime()); });
}

void SetRefusesRequests(int id, bool refuses) {
  ChangeApp(id, [&](MediaDesktop&, App& app) { app.refuses = refuses; });
}

void SetTimelineUpdateIntervalMs(int id, int64_t interval_ms) {
  ChangeApp(id, [&](MediaDesktop&, App& app) {
    app.update_interval_ms = interval_ms < 0 ? 0 : interval_ms;
  });
}

// The id is stored unchecked, and the event is raised even when it is the same as before.
void SetCurrentSession(int app) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  m.current = app;
  Raise(m, kManagerSource, EventKind::kCurrentSession);
}

void SetAppEventsStopped(int id, bool stopped) {
  ChangeApp(id, [&](MediaDesktop&, App& app) { app.events_stopped = stopped; });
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

// True once the events raised before the call are delivered, false after five seconds; with 3
// raised and 1 delivered it waits for the count to reach 3, and later events do not extend the
// wait. Inside a handler it would time out, as that handler's own event counts only after it
// returns.
bool FlushEvents() {
  return TheCompleter().Flush(std::chrono::milliseconds(5000));
}

void SetTrackThumbnail(int id, int index, std::vector<uint8_t> thumbnail) {
  ChangeApp(id, [&](MediaDesktop& m, App& app) {
    if (!HasTrack(app, index)) return;
    // The old buffer is replaced, not edited, so whoever still shares it keeps the old picture.
    // Empty input removes the thumbnail.
    app.tracks[index].shared_thumbnail =
        thumbnail.empty() ? nullptr
                          : std::make_shared<const std::vector<uint8_t>>(std::move(thumbnail));
    if (index == app.track) Raise(m, id, EventKind::kMediaProperties);
  });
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
  // Taking and emptying under one lock loses nothing, whereas Requests followed by ClearRequests
  // would drop a request noted in between.
  taken.swap(m.requests);
  return taken;
}

// Operations already queued keep their due time. With 0, an operation without a fault completes
// within the call that starts it.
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
