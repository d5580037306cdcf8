// The simulated desktop's media model: the apps and the operations that change them.
#include "platform/sim/media_model_sim.h"

#include "platform/system.h"

namespace carvox::sim {

// Every reader and writer of the model goes through this one object. Initialisation of a
// function-local static is thread-safe, so the first callers may race.
MediaDesktop& TheMedia() {
  static MediaDesktop* media = new MediaDesktop();  // never destroyed: threads may outlive main
  return *media;
}

// Copies the matching handlers under the lock and calls them after releasing it: a handler may
// call back into the model, which takes the same non-recursive mutex. A handler subscribed after
// the copy misses this event.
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
    // An event for an app that has already closed is dropped here, so raise it while the app is
    // still in the map.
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
  // Tokens are never reused, so a stale one passed to Unsubscribe erases nothing instead of
  // another caller's handler.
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
  // Deliver may have copied this handler before the erase, so erasing alone does not stop a call
  // under way. The wait comes after the lock is released, because Deliver needs that lock to
  // finish.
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
  // Without a valid track the length is 0, which PositionNow takes as unknown and does not clamp
  // to.
  if (app.track < 0 || app.track >= static_cast<int>(app.tracks.size())) return 0;
  return app.tracks[app.track].length_ms;
}

int64_t PositionNow(const App& app, int64_t now) {
  int64_t position = app.anchor_position_ms;
  // Time counts only while playing: anchored at 60000 ms and read 25000000 ticks later, the
  // position is 62500 ms, or 62000 if the track is that long.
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
  if (app == nullptr) throw PlatformError(platform::kErrorDisconnected);
  return *app;
}

// Carries out a request for the app; returns whether the app accepted it.
bool ApplyRequest(int id, const char* command) {
  MediaDesktop& m = TheMedia();
  std::lock_guard guard(m.lock);
  App& app = OpenApp(m, id);
  bool accepted = !app.refuses;
  // Recorded before the refusal returns, so refused requests are listed too.
  m.requests.push_back({id, command, accepted, platform::TickCount64()});
  if (!accepted) return false;
  int64_t now = platform::PreciseSystemTime();
  std::string_view what = command;
  if (what == "play" || what == "pause") {
    // Must come before the status changes, since PositionNow goes by the old status. Pausing 5 s
    // after an anchor at 10000 ms gives 15000; with the status set first, those 5 s would be lost.
    Reanchor(app, PositionNow(app, now));
    app.status = what == "play" ? platform::kPlaybackPlaying : platform::kPlaybackPaused;
    Raise(m, id, EventKind::kPlaybackInfo);
  } else {
    if (what == "next" && app.track + 1 < static_cast<int>(app.tracks.size())) ++app.track;
    if (what == "previous" && app.track > 0) --app.track;
    // Also reached when there is no further track in that direction: the present track restarts at
    // 0 and the events are still raised.
    Reanchor(app, 0);
    Raise(m, id, EventKind::kMediaProperties);
  }
  Raise(m, id, EventKind::kTimeline);
  return true;
}

}  // namespace carvox::sim
