// Placeholder worker: honours the stop flag and publishes nothing.
#include "media/worker.h"

#include "shared/media_state.h"

namespace carvox {

void RunMediaWorker() {
  while (!StopRequested()) WaitForWake(100);
}

}  // namespace carvox
