// Start and stop of the addon: init, shutdown, the worker thread, host event 5.
// Host thread (init, shutdown, worker start and stop) and game thread (StandDown).
#pragma once

#include "platform/host_api.h"

namespace carvox {

// Results of Init beside 0.
inline constexpr int kInitTableTooSmall = 5;
// Init could not finish (no worker thread); nothing is left running.
inline constexpr int kInitFailed = 1;

int Init(platform::HostApi* host);
void Shutdown();

// The worker thread's name while it runs, as debuggers and crash reports show it. The worker
// gives the name up as its last act, so a thread the system still lists for a moment after
// the join never passes for a running worker.
inline constexpr char16_t kWorkerThreadName[] = u"carvox media";

// True when a worker runs after the call (a running one is kept, not restarted).
bool StartWorker();
// Stops and joins the worker; refused (a no-op) on the worker's own thread.
void StopWorker();
bool WorkerRunning();

// Host event 5: the controller stands down; whatever plays keeps playing.
void StandDown(void* context);

// Test seams. A null body restores RunMediaWorker; a forced failure makes the next thread
// creations fail as the system would when it has no thread to give.
using WorkerBody = void (*)();
void SetWorkerBodyForTesting(WorkerBody body);
void SetWorkerStartFailsForTesting(bool fails);

}  // namespace carvox
