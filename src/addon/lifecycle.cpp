// Init and shutdown of the addon, the media worker's thread and host event 5. Host thread,
// except StandDown (game thread) and the worker's thread body.
#include "addon/lifecycle.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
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
constexpr char kWorkerStillStoppingLog[] =
    "carvox: the last media worker is still stopping, media control stays off";
constexpr int kStandDownEvent = 5;
// How long a stop waits for the system to release the handlers of operations the worker
// gave up on; they complete soon after their cancel, so this bound is only ever met by a
// system that keeps one (and then the module stays loaded).
constexpr uint32_t kHandlerReleaseBoundMs = 2000;

// One worker thread's run, owned by the host side and by the thread itself: whichever lets go
// last frees it, so a worker that outlives the stop's wait still has its record.
struct WorkerRun {
  std::thread thread;
  std::mutex lock;
  std::condition_variable changed;
  bool ended = false;
  std::atomic<int> owners{2};
};

void LetGo(WorkerRun* run) {
  if (run->owners.fetch_sub(1) == 1) delete run;
}

// The running worker; a pointer, so nothing runs at module load or unload.
WorkerRun* worker = nullptr;
// A worker that did not end within the stop's wait and finishes on its own (detached); the
// next start waits for it, since two workers would share every piece of the media state.
WorkerRun* lingering = nullptr;
WorkerBody worker_body = nullptr;
bool worker_start_fails = false;
uint32_t worker_stop_bound_ms = kWorkerStopBoundMs;
// Once kept loaded, the module never needs to wait for the system's handlers again.
bool module_kept = false;
// Set by the worker itself: the host thread stores `worker` only after the thread has begun,
// so the worker cannot learn who it is from that pointer.
thread_local bool on_worker_thread = false;

void WorkerMain(WorkerRun* run, WorkerBody body) {
  on_worker_thread = true;
  platform::NameCurrentThread(kWorkerThreadName);
  try {
    body();
  } catch (...) {
    // The worker reports its own failures in the snapshot; anything that still escapes ends
    // the thread here instead of taking the game down with std::terminate.
  }
  platform::NameCurrentThread(u"");  // see kWorkerThreadName
  {
    std::lock_guard guard(run->lock);
    run->ended = true;
  }
  run->changed.notify_all();
  LetGo(run);
}

bool WaitForEnd(WorkerRun& run, uint32_t bound_ms) {
  std::unique_lock guard(run.lock);
  return run.changed.wait_for(guard, std::chrono::milliseconds(bound_ms),
                              [&run] { return run.ended; });
}

// The worker's code must stay mapped while any of it may still run.
void KeepModule() {
  static const char anchor = 0;  // any address inside this module
  module_kept = platform::KeepModuleLoaded(&anchor) || module_kept;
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
    if (lingering != nullptr) HostLog(kWorkerStillStoppingLog);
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
  if (lingering != nullptr) {
    // Its stop flag must stay set until it has seen it: the reset below would revive it.
    if (!WaitForEnd(*lingering, worker_stop_bound_ms)) return false;
    LetGo(lingering);
    lingering = nullptr;
  }
  ResetStopAndCommands();
  WorkerBody body = worker_body != nullptr ? worker_body : RunMediaWorker;
  auto* run = new (std::nothrow) WorkerRun();
  if (run == nullptr) return false;
  try {
    if (worker_start_fails)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    run->thread = std::thread(WorkerMain, run, body);
  } catch (...) {
    // std::thread throws before a thread exists, so there is nothing to stop or join.
    delete run;
    return false;
  }
  worker = run;
  return true;
}

void StopWorker() {
  // Joining itself would never return; the worker never stops itself anyway.
  if (on_worker_thread) return;
  if (worker == nullptr) return;
  WorkerRun* run = worker;
  worker = nullptr;
  RequestStop();
  if (!WaitForEnd(*run, worker_stop_bound_ms)) {
    // Held in a call that takes long (a slow disk, a slow decode): the game's exit must not
    // wait for it. It finishes on its own; its code stays loaded meanwhile.
    run->thread.detach();
    lingering = run;
    KeepModule();
    return;
  }
  run->thread.join();
  LetGo(run);
  if (module_kept) return;
  // After shutdown the host may unload us: nothing the system holds may still point here.
  if (!platform::WaitUntilHandlersReleased(kHandlerReleaseBoundMs))
    module_kept = true;  // kept loaded by the wait itself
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

void SetWorkerStopBoundForTesting(uint32_t bound_ms) {
  worker_stop_bound_ms = bound_ms != 0 ? bound_ms : kWorkerStopBoundMs;
}

void ForgetModuleKeptForTesting() {
  module_kept = false;
}

bool ModuleKeptLoaded() {
  return module_kept;
}

bool WorkerLingers() {
  if (lingering == nullptr) return false;
  std::lock_guard guard(lingering->lock);
  return !lingering->ended;
}

}  // namespace carvox
