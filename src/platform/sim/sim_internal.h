// Shared by the stand-in files only: the reset hooks of each part of the simulated desktop.
#pragma once

#include <string_view>

#include "platform/sim/sim_desktop.h"

namespace carvox::sim {

// A synchronous call's fault: true when the call must fail; a slow fault sleeps its delay
// and returns false.
bool TakeFailure(std::string_view call, Fault* fault);

void ResetWindowDesktop();
void ResetMediaDesktop();
void ResetImagingDesktop();

}  // namespace carvox::sim
