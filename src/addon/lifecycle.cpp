// Init and shutdown of the addon, the media worker's thread and host event 5. Host thread,
// except StandDown (game thread) and the worker's thread body.
#include "addon/lifecycle.h"

#include <system_error>
#include <thread>

#include "addon/settings_page.h"
#include "game/controller_state.h"
#include "game/frame_tick.h"
#include "game/play_rules.h"
#include "game/settings.h"
#include "media/worker.h"
#include "platform/game_hook.h"
#include "platform/media_sessions.h"
#include "platform/system.h"
#include "shared/media_state.h"

namespace carvox {
namespace {

constexpr char kNoPadStateLog[] = "carvox: this ViceHook has no getPadState, pad buttons are off";
constexpr int kStandDownEvent = 5;
// How long a stop waits for the system to release the handlers of operations the worker
// gave up on; they complete soon after their cancel, so this bound is only ever met by a
// system that keeps one (and then the module stays loaded).
constexpr uint32_t kHandlerReleaseBoundMs = 2000;

// A pointer, not a std::thread object, so nothing runs at module load or unload.
std::thread* worker = nullptr;
WorkerBody worker_body = nullptr;
bool worker_start_fails = false;
// Set by the worker itself: the host thread stores `worker` only after the thread has begun,
// so the worker cannot learn who it is from that pointer.
thread_local bool on_worker_thread = false;

void WorkerMain(WorkerBody body) {
  on_worker_thread = true;
  platform::NameCurrentThread(kWorkerThreadName);
  try {
    body();
  } catch (...) {
    // The worker reports its own failures in the snapshot; anything that still escapes ends
    // the thread here instead of taking the game down with std::terminate.
  }
  platform::NameCurrentThread(u"");  // last act: see kWorkerThreadName
}

// Only the fields the play rules and the pad restart from; the clock, card times, window
// size, snapshot copy and texts carry over from an earlier run.
void ResetRuntimeState() {
  controller.prev_pad_buttons = 0;
  controller.volume_item = 0;
  controller.refresh_accum = 0.0;
  ClearPlayRuleFlags();
  controller.known_volume = -1;
}

void LookUpPadState() {
  // Assigned even when null: a pointer kept from an earlier init could point into a hook
  // that has since been unloaded.
  void* entry = platform::LoadedModuleExport(platform::kGameHookModule, "getPadState");
  controller.pad_state_fn = reinterpret_cast<GetPadStateFn>(entry);
  if (controller.pad_state_fn == nullptr) HostLog(kNoPadStateLog);
}

}  // namespace

int Init(platform::HostApi* host) {
  if (host == nullptr || host->size < platform::kHostApiMinimumSize) return kInitTableTooSmall;
  controller.host = host;
  ResetRuntimeState();
  LookUpPadState();
  if (!StartWorker()) {
    // Without a worker nothing could ever play; stay inert, as with a short table.
    controller.host = nullptr;
    return kInitFailed;
  }
  if (host->register_frame != nullptr) host->register_frame(host->user_data, FrameTick, nullptr);
  if (host->subscribe != nullptr)
    host->subscribe(host->user_data, kStandDownEvent, StandDown, nullptr);
  RegisterSettingsPage(*host);
  return 0;
}

void Shutdown() {
  settings.enabled = false;
  controller.host = nullptr;
  StopWorker();
}

bool StartWorker() {
  if (worker != nullptr) return true;
  ResetStopAndCommands();
  WorkerBody body = worker_body != nullptr ? worker_body : RunMediaWorker;
  try {
    if (worker_start_fails)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    worker = new std::thread(WorkerMain, body);
  } catch (...) {
    // std::thread throws before a thread exists, so there is nothing to stop or join.
    worker = nullptr;
    return false;
  }
  return true;
}

void StopWorker() {
  // Joining itself would never return; the worker never stops itself anyway.
  if (on_worker_thread) return;
  if (worker == nullptr) return;
  RequestStop();
  if (worker->joinable()) worker->join();
  delete worker;
  worker = nullptr;
  // After shutdown the host may unload us: nothing the system holds may still point here.
  platform::WaitUntilHandlersReleased(kHandlerReleaseBoundMs);
}

bool WorkerRunning() {
  return worker != nullptr;
}

void StandDown(void*) {
  settings.enabled = false;
  ClearPlayRuleFlags();
}

void SetWorkerBodyForTesting(WorkerBody body) {
  worker_body = body;
}

void SetWorkerStartFailsForTesting(bool fails) {
  worker_start_fails = fails;
}

}  // namespace carvox
