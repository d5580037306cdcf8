// The choice of desktop: the system's service first; under Wine, where it cannot be
// activated, carvox-bridge beside the module, started, restarted after a pause when its
// connection ends, and stopped with the worker. Worker thread.
#include "media/desktop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "platform/bridge/bridge_client.h"
#include "platform/bridge/bridge_os.h"
#include "shared/await.h"
#include "shared/media_state.h"

namespace carvox {
namespace {

// The bridge that serves the mixer's calls: set and cleared by the worker alone.
platform::BridgeClient* serving_bridge = nullptr;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The bridge's lines and the client's go where a Linux game's output goes (the terminal,
// Proton's log); the host's log belongs to the game thread.
void WriteLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

void StopBridge(DesktopChoice& choice) {
  if (!choice.bridge) return;
  if (serving_bridge == choice.bridge.get()) serving_bridge = nullptr;
  choice.bridge->Stop();
  choice.bridge.reset();
}

void StartBridge(DesktopChoice& choice) {
  const int64_t now = SteadyMs();
  if (now < choice.next_start_ms) throw platform::PlatformError(platform::kErrorClassNotRegistered);
  platform::BridgeStartOptions options;
  options.connect_bound_ms = kAwaitBoundMs;
  options.cut_short = [] { return StopRequested(); };
  options.log = WriteLine;
  try {
    options.program = platform::bridge_os::BridgePath();
    choice.bridge = platform::BridgeClient::Start(options);
  } catch (const platform::PlatformError& error) {
    choice.next_start_ms = SteadyMs() + choice.retry_ms;
    choice.retry_ms = std::min(choice.retry_ms * 2, kBridgeRetryMaxMs);
    if (error.code() == platform::kErrorCancelled) throw;
    char line[200];
    std::snprintf(line, sizeof(line),
                  "carvox: no media-session service, and carvox-bridge (%s) could not serve "
                  "(0x%08X); trying again in %d s",
                  options.program.empty() ? "beside the module" : options.program.c_str(),
                  static_cast<unsigned>(error.code()),
                  static_cast<int>((choice.next_start_ms - SteadyMs() + 999) / 1000));
    WriteLine(line);
    throw platform::PlatformError(platform::kErrorClassNotRegistered);
  }
  serving_bridge = choice.bridge.get();
}

}  // namespace

DesktopChoice::DesktopChoice() = default;

DesktopChoice::~DesktopChoice() {
  StopBridge(*this);
}

DesktopChoice::DesktopChoice(DesktopChoice&& other) noexcept {
  *this = std::move(other);
}

DesktopChoice& DesktopChoice::operator=(DesktopChoice&& other) noexcept {
  if (this == &other) return *this;
  StopBridge(*this);
  bridge = std::move(other.bridge);
  service_missing = other.service_missing;
  next_start_ms = other.next_start_ms;
  retry_ms = other.retry_ms;
  return *this;
}

platform::SessionManagerPtr RequestSessionManager(DesktopChoice& choice) {
  if (!choice.service_missing) {
    try {
      return AwaitResult(*platform::RequestSessionManagerAsync());
    } catch (const platform::PlatformError& error) {
      if (error.code() != platform::kErrorClassNotRegistered ||
          !platform::bridge_os::BridgeAllowed())
        throw;
      choice.service_missing = true;
    }
  }
  if (choice.bridge && !choice.bridge->Connected()) {
    StopBridge(choice);
    // A bridge that keeps ending is started less and less often.
    choice.next_start_ms = SteadyMs() + choice.retry_ms;
    choice.retry_ms = std::min(choice.retry_ms * 2, kBridgeRetryMaxMs);
  }
  if (!choice.bridge) StartBridge(choice);
  return choice.bridge->Manager();
}

std::unique_ptr<platform::DeviceEnumerator> DesktopDeviceEnumerator() {
  if (serving_bridge) return serving_bridge->Enumerator();
  return platform::CreateDeviceEnumerator();
}

std::u16string DesktopProcessImagePath(uint32_t process_id) {
  if (serving_bridge) return serving_bridge->ProcessImagePath(process_id);
  return platform::QueryProcessImagePath(process_id);
}

uint32_t DesktopProcessId() {
  if (serving_bridge) return serving_bridge->GameProcessId();
  return platform::CurrentProcessId();
}

}  // namespace carvox
