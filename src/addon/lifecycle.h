// Start and stop of the addon: init, shutdown, the worker thread, host event 5.
// Host thread (init, shutdown) and game thread (StandDown).
#pragma once

#include "platform/host_api.h"

namespace carvox {

int Init(platform::HostApi* host);
void Shutdown();
void StartWorker();
void StopWorker();
bool WorkerRunning();
void StandDown(void* context);

}  // namespace carvox
