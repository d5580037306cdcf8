// Where the Linux build may serve the seam through carvox-bridge: when the simulated desktop
// steps aside for the real one. Lives with the stand-ins, so that the bridge client's Linux
// pieces need nothing of them. Worker thread.
#include "platform/bridge/bridge_os.h"
#include "platform/sim/sim_real_desktop.h"

namespace carvox::platform::bridge_os {

bool BridgeAllowed() {
  return sim::RealDesktopInUse();
}

}  // namespace carvox::platform::bridge_os
