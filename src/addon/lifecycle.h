// Start and stop of the addon: init, shutdown, the worker thread, host event 5.
// Host thread (init, shutdown, worker start and stop) and game thread (StandDown).
#pragma once

#include <cstdint>

#include "platform/host_api.h"

namespace carvox {

// Results of Init beside 0.
inline constexpr int kInitTableTooSmall = 5;
// Init could not finish (no worker thread, or the last one is still stopping); nothing of
// this init is left running.
inline constexpr int kInitFailed = 1;

// How long a stop waits for the worker to end, and a start for a worker that outlived its
// stop. A worker still held past it (a synchronous call that takes long) finishes on its own
// while the module keeps itself loaded, so the game's exit never waits longer.
inline constexpr uint32_t kWorkerStopBoundMs = 2000;

int Init(platform::HostApi* host);
void Shutdown();

// The worker thread's name while it runs, as debuggers and crash reports show it. The worker
// gives the name up once its work is done, before it tells the stop that it has ended, so a
// thread the system still lists for a moment after the join never passes for a running worker.
inline constexpr char16_t kWorkerThreadName[] = u"carvox media";

// True when a worker runs after the call (a running one is kept, not restarted). False when
// the thread cannot be made, or when the worker of the last run, which outlived its stop, has
// still not ended within kWorkerStopBoundMs.
bool StartWorker();
// Stops the worker and joins it within kWorkerStopBoundMs, else leaves it to end by itself
// with the module kept loaded; refused (a no-op) on the worker's own thread.
void StopWorker();
// True while a started worker has not been stopped.
bool WorkerRunning();
// True while a worker that outlived its stop has not ended yet.
bool WorkerLingers();
// True once the module keeps itself loaded for the rest of the process.
bool ModuleKeptLoaded();

// Host event 5: the controller stands down; whatever plays keeps playing.
void StandDown(void* context);

// Test seams. A null body restores RunMediaWorker; a forced failure makes the next thread
// creations fail as the system would when it has no thread to give.
using WorkerBody = void (*)();
void SetWorkerBodyForTesting(WorkerBody body);
void SetWorkerStartFailsForTesting(bool fails);
// 0 restores kWorkerStopBoundMs.
void SetWorkerStopBoundForTesting(uint32_t bound_ms);
// Lets a test process, whose code cannot be unloaded anyway, wait for handlers again.
void ForgetModuleKeptForTesting();

}  // namespace carvox
