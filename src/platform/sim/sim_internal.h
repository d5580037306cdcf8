// Shared by the stand-in files only: the reset hooks of each part of the simulated desktop.
#pragma once

#include <string_view>

#include "platform/sim/sim_desktop.h"

namespace carvox::sim {

// A synchronous call's fault: true when the call must fail; a slow fault sleeps its delay
// and returns false.
bool TakeFailure(std::string_view call, Fault* fault);

// Opens path with the open(2) flags only when it names a regular file, and never blocks: a
// FIFO or a device in place of a file fails at once. The descriptor, or -1 with errno set
// (EINVAL for a file that is not a regular one). In system_sim.cpp.
int OpenRegularFile(const char* path, int flags, unsigned mode = 0);

void ResetWindowDesktop();
void ResetMediaDesktop();
void ResetImagingDesktop();

}  // namespace carvox::sim
