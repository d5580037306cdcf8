// The desktop the worker talks to: the system's own services, or, where the system's
// media-session service is missing and the bridge is allowed (under Wine), the one
// carvox-bridge serves. Chosen when the worker asks for its session manager; the mixer
// follows that choice. Worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/audio_mixer.h"
#include "platform/bridge_desktop.h"
#include "platform/media_sessions.h"
#include "shared/worker_log.h"

namespace carvox {

// The bridge's restarts. The first failure after a fresh start is retried at once (the next
// request); further ones no sooner than kBridgeRetryMs, then twice as late each time up to
// kBridgeRetryMaxMs, so a missing program costs a try now and then, not one a cycle. A bridge
// that served kBridgeServedResetMs or more starts the count afresh: a killed bridge that had
// been serving well is back at once.
inline constexpr int64_t kBridgeRetryMs = 10000;
inline constexpr int64_t kBridgeRetryMaxMs = 320000;
inline constexpr int64_t kBridgeServedResetMs = 30000;

struct BridgeBackoff {
  int64_t next_start_ms = 0;  // tick count before which no bridge is started
  int64_t step_ms = 0;        // the pause after the next failure; 0 while the count is fresh
};

// A start failed at now_ms (served_ms < 0), or a bridge that had served for served_ms ended
// then: sets when the next may start. True when the count started afresh.
bool NoteBridgeEnd(BridgeBackoff& backoff, int64_t now_ms, int64_t served_ms);

// Owned by the worker's state; its end stops the bridge.
struct DesktopChoice {
  DesktopChoice();
  ~DesktopChoice();
  DesktopChoice(DesktopChoice&& other) noexcept;
  // Stops this one's bridge first (a fresh worker state over an old one).
  DesktopChoice& operator=(DesktopChoice&& other) noexcept;

  std::unique_ptr<platform::BridgeDesktop> bridge;
  bool service_missing = false;  // the system answered "class not registered"
  BridgeBackoff backoff;
  int64_t served_from_ms = 0;  // tick count when the bridge began to serve
  std::string program;         // carvox-bridge's path; empty: the one beside the module
  // The last line left for the host's log, so that a reason is logged once, not every retry;
  // forgotten when the count starts afresh.
  char reported[kWorkerLogLineSize] = {};
};

// The session manager of the chosen desktop; a failure is thrown as the system's request
// would throw it (a bridge that cannot serve leaves the system's "class not registered").
platform::SessionManagerPtr RequestSessionManager(DesktopChoice& choice);

// The mixer's calls, answered by the bridge while it serves the choice, else (or for a null
// choice) by the system.
std::unique_ptr<platform::DeviceEnumerator> DesktopDeviceEnumerator(const DesktopChoice* choice);
std::u16string DesktopProcessImagePath(const DesktopChoice* choice, uint32_t process_id);
uint32_t DesktopProcessId(const DesktopChoice* choice);

}  // namespace carvox
