// Placeholder volume items: nothing is requested yet.
#include "game/volume_items.h"

namespace carvox {

void VolumeSliderChanged(int) {}
void StepVolume(int) {}

}  // namespace carvox
