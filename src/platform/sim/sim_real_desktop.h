// The simulated desktop stepping aside for the real one: its media-session service then
// answers as Wine's does (class not registered), so the module serves itself from
// carvox-bridge and the Linux desktop's own players. Files, clocks, imaging and windows stay
// the simulated desktop's, and ResetDesktop leaves the switch as it is. Any thread.
#pragma once

#include "platform/sim/sim_api.h"

namespace carvox::sim {

CARVOX_SIM_API void UseRealDesktop(bool on);
CARVOX_SIM_API bool RealDesktopInUse();

}  // namespace carvox::sim
