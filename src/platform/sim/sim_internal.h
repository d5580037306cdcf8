// Shared by the stand-in files only: the reset hooks of each part of the simulated desktop.
#pragma once

namespace carvox::sim {

void ResetWindowDesktop();
void ResetMediaDesktop();
void ResetImagingDesktop();

}  // namespace carvox::sim
