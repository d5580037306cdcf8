// Placeholder frame tick: keeps the clock only.
#include "game/frame_tick.h"

#include "game/controller_state.h"

namespace carvox {

void FrameTick(void*, double seconds) {
  controller.frame_clock += seconds;
}

}  // namespace carvox
