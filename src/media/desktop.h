// The desktop the worker talks to: the system's own services, or, where the system's
// media-session service is missing and the bridge is allowed (under Wine), the one
// carvox-bridge serves. Chosen when the worker asks for its session manager; the mixer
// follows that choice. Worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio_mixer.h"
#include "platform/media_sessions.h"

namespace carvox {

namespace platform {
class BridgeClient;
}

// A failed bridge start is tried again no sooner than this, then twice as late each time, up
// to kBridgeRetryMaxMs, so a missing program costs a line now and then, not one a cycle.
inline constexpr int64_t kBridgeRetryMs = 10000;
inline constexpr int64_t kBridgeRetryMaxMs = 320000;

// Owned by the worker's state; its end stops the bridge.
struct DesktopChoice {
  DesktopChoice();
  ~DesktopChoice();
  DesktopChoice(DesktopChoice&& other) noexcept;
  // Stops this one's bridge first (a fresh worker state over an old one).
  DesktopChoice& operator=(DesktopChoice&& other) noexcept;

  std::unique_ptr<platform::BridgeClient> bridge;
  bool service_missing = false;  // the system answered "class not registered"
  int64_t next_start_ms = 0;     // steady-clock ms before which no bridge is started
  int64_t retry_ms = kBridgeRetryMs;
};

// The session manager of the chosen desktop; a failure is thrown as the system's request
// would throw it (a bridge that cannot serve leaves the system's "class not registered").
platform::SessionManagerPtr RequestSessionManager(DesktopChoice& choice);

// The mixer's calls, answered by the bridge while it serves the worker, else by the system.
std::unique_ptr<platform::DeviceEnumerator> DesktopDeviceEnumerator();
std::u16string DesktopProcessImagePath(uint32_t process_id);
uint32_t DesktopProcessId();

}  // namespace carvox
