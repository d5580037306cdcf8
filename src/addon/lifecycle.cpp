// Placeholder lifecycle: refuses short tables, keeps the host pointer, no worker yet.
#include "addon/lifecycle.h"

#include "addon/settings.h"
#include "game/controller_state.h"

namespace carvox {

int Init(platform::HostApi* host) {
  if (host == nullptr || host->size < platform::kHostApiMinimumSize) return 5;
  controller.host = host;
  return 0;
}

void Shutdown() {
  settings.enabled = false;
  controller.host = nullptr;
}

void StartWorker() {}
void StopWorker() {}
bool WorkerRunning() {
  return false;
}
void StandDown(void*) {}

}  // namespace carvox
