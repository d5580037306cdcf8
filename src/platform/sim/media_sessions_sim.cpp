// Placeholder until the simulated media sessions and mixer exist: the service is absent.
#include "platform/audio_mixer.h"
#include "platform/media_sessions.h"
#include "platform/sim/sim_internal.h"

#include <unistd.h>

namespace carvox::sim {
void ResetMediaDesktop() {}
}  // namespace carvox::sim

namespace carvox::platform {

AsyncOperationPtr<SessionManagerPtr> RequestSessionManagerAsync() {
  throw PlatformError(kErrorClassNotRegistered);
}
std::unique_ptr<DataReader> CreateDataReader(RandomAccessStream&) {
  throw PlatformError(kErrorClassNotRegistered);
}
std::unique_ptr<DeviceEnumerator> CreateDeviceEnumerator() {
  throw PlatformError(kErrorNotFound);
}
std::u16string QueryProcessImagePath(uint32_t) {
  throw PlatformError(kErrorAccessDenied);
}
uint32_t CurrentProcessId() {
  return static_cast<uint32_t>(getpid());
}

}  // namespace carvox::platform
