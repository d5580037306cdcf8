// The simulated desktop's media model: the apps, the system's current session, the requests
// and the event subscriptions, behind one lock, with the operations that change them. Shared
// by the session objects (media_sessions_sim.cpp) and the control API (media_control_sim.cpp).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/media_sessions.h"
#include "platform/sim/media_async_sim.h"
#include "platform/sim/sim_media.h"

namespace carvox::sim {

constexpr uint32_t kDefaultAsyncDelayMs = 1;
constexpr int64_t kTicksPerMs = 10000;

struct Subscription {
  int source;  // kManagerSource or an app id
  EventKind kind;
  platform::EventHandler handler;
};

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

// Never destroyed: threads may outlive main.
MediaDesktop& TheMedia();

// Called with the desktop's lock held, by every change of the model.
void Raise(MediaDesktop& m, int source, EventKind kind);

platform::EventToken Subscribe(std::string_view call, int source, EventKind kind,
                               platform::EventHandler handler);
void Unsubscribe(std::string_view call, platform::EventToken token);

// The delay of the thumbnail stream's open and load.
uint32_t ThumbnailDelayMs();

int64_t LengthMs(const App& app);
int64_t PositionNow(const App& app, int64_t now);
// Fixes the running position and publishes it, as an app does on every change of state.
void Reanchor(App& app, int64_t position_ms);

App* FindApp(MediaDesktop& m, int id);
// The app, or PlatformError(kErrorDisconnected) once it has closed.
App& OpenApp(MediaDesktop& m, int id);

// Carries out a request for the app; returns whether the app accepted it.
bool ApplyRequest(int id, const char* command);

}  // namespace carvox::sim
