// The Volume slider and the Volume Up and Down buttons. Game thread.
#pragma once

namespace carvox {

void VolumeSliderChanged(int value);
void StepVolume(int delta);

}  // namespace carvox
