// The choice of desktop: the system's service first; under Wine, where it cannot be
// activated, carvox-bridge beside the module, started, restarted when its connection ends,
// and stopped with the worker. Worker thread.
#include "media/desktop.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

#include "platform/system.h"
#include "shared/await.h"
#include "shared/media_state.h"

namespace carvox {
namespace {

// The lines for the host's log, which Proton shows where it hides standard error.
constexpr char kCouldNotStartLine[] =
    "carvox: the Linux bridge could not start (%s); run ./carvox-bridge --check in the game's "
    "folder";
constexpr char kStoppedLine[] =
    "carvox: the Linux bridge stopped (%s); run ./carvox-bridge --check in the game's folder";
constexpr char kConnectionEnded[] = "its connection ended";

// The system's tick count: the simulated desktop lets tests move it.
int64_t NowMs() {
  return static_cast<int64_t>(platform::TickCount64());
}

// The bridge's lines and the client's go where a Linux game's output goes (the terminal,
// Proton's log); the host's log belongs to the game thread.
void WriteLine(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
}

// Why a start failed, in the player's words; `other` holds the text of an unforeseen code.
const char* StartFailureReason(uint32_t code, char (&other)[32]) {
  switch (code) {
    case platform::kErrorFileNotFound:
    case platform::kErrorPathNotFound:
      return "there is no carvox-bridge beside Carvox.asi";
    case platform::kErrorAccessDenied:
      return "carvox-bridge may not be run, or answered with a wrong token";
    case platform::kErrorConnectionAborted:
      return "it exited before it connected, as it does when a library is missing or the "
             "system's glibc is too old";
    case platform::kErrorTimeout:
      return "it sent no greeting in time";
    case platform::kErrorRevisionMismatch:
      return "it is of another version than Carvox.asi";
    default:
      std::snprintf(other, sizeof other, "error 0x%08X", static_cast<unsigned>(code));
      return other;
  }
}

// Leaves the line for the game thread's log, unless it is the one left last.
void Report(DesktopChoice& choice, const char* format, const char* reason) {
  char line[kWorkerLogLineSize];
  std::snprintf(line, sizeof line, format, reason);
  if (std::strcmp(line, choice.reported) == 0) return;
  std::memcpy(choice.reported, line, sizeof line);
  PublishWorkerLogLine(line);
}

void StopBridge(DesktopChoice& choice) {
  if (!choice.bridge) return;
  choice.bridge->Stop();
  choice.bridge.reset();
}

void StartBridge(DesktopChoice& choice) {
  if (NowMs() < choice.backoff.next_start_ms)
    throw platform::PlatformError(platform::kErrorClassNotRegistered);
  platform::BridgeDesktopOptions options;
  options.connect_bound_ms = kAwaitBoundMs;
  options.cut_short = [] { return StopRequested(); };
  options.log = WriteLine;
  try {
    options.program = choice.program.empty() ? platform::BridgePath() : choice.program;
    choice.bridge = platform::BridgeDesktop::Start(options);
  } catch (const platform::PlatformError& error) {
    const int64_t now = NowMs();
    NoteBridgeEnd(choice.backoff, now, -1);
    if (error.code() == platform::kErrorCancelled) throw;
    const int wait_s = static_cast<int>((choice.backoff.next_start_ms - now + 999) / 1000);
    char again[32] = "at once";
    if (wait_s > 0) std::snprintf(again, sizeof again, "in %d s", wait_s);
    char line[240];
    std::snprintf(line, sizeof(line),
                  "carvox: no media-session service, and carvox-bridge (%s) could not serve "
                  "(0x%08X); trying again %s",
                  options.program.empty() ? "beside the module" : options.program.c_str(),
                  static_cast<unsigned>(error.code()), again);
    WriteLine(line);
    char other[32];
    Report(choice, kCouldNotStartLine, StartFailureReason(error.code(), other));
    throw platform::PlatformError(platform::kErrorClassNotRegistered);
  }
  choice.served_from_ms = NowMs();
}

}  // namespace

bool NoteBridgeEnd(BridgeBackoff& backoff, int64_t now_ms, int64_t served_ms) {
  const bool fresh = served_ms >= kBridgeServedResetMs;
  if (fresh) backoff.step_ms = 0;
  backoff.next_start_ms = now_ms + backoff.step_ms;
  backoff.step_ms =
      backoff.step_ms == 0 ? kBridgeRetryMs : std::min(backoff.step_ms * 2, kBridgeRetryMaxMs);
  return fresh;
}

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
  backoff = other.backoff;
  served_from_ms = other.served_from_ms;
  program = std::move(other.program);
  std::memcpy(reported, other.reported, sizeof reported);
  return *this;
}

platform::SessionManagerPtr RequestSessionManager(DesktopChoice& choice) {
  if (!choice.service_missing) {
    try {
      return AwaitResult(*platform::RequestSessionManagerAsync());
    } catch (const platform::PlatformError& error) {
      if (error.code() != platform::kErrorClassNotRegistered || !platform::BridgeAllowed()) throw;
      choice.service_missing = true;
    }
  }
  if (choice.bridge && !choice.bridge->Connected()) {
    StopBridge(choice);
    const int64_t now = NowMs();
    if (NoteBridgeEnd(choice.backoff, now, now - choice.served_from_ms)) choice.reported[0] = '\0';
    Report(choice, kStoppedLine, kConnectionEnded);
  }
  if (!choice.bridge) StartBridge(choice);
  return choice.bridge->Manager();
}

std::unique_ptr<platform::DeviceEnumerator> DesktopDeviceEnumerator(const DesktopChoice* choice) {
  if (choice != nullptr && choice->bridge) return choice->bridge->Enumerator();
  return platform::CreateDeviceEnumerator();
}

std::u16string DesktopProcessImagePath(const DesktopChoice* choice, uint32_t process_id) {
  if (choice != nullptr && choice->bridge) return choice->bridge->ProcessImagePath(process_id);
  return platform::QueryProcessImagePath(process_id);
}

uint32_t DesktopProcessId(const DesktopChoice* choice) {
  if (choice != nullptr && choice->bridge) return choice->bridge->GameProcessId();
  return platform::CurrentProcessId();
}

}  // namespace carvox
