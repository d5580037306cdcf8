// Placeholder manual controls: nothing is polled or posted yet.
#include "game/manual_controls.h"

namespace carvox {

void PadButtons() {}
void Toggle() {}
void MenuPlayPause(void*) {}
void MenuNext(void*) {}
void MenuPrevious(void*) {}

}  // namespace carvox
