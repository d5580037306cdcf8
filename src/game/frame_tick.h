// The frame callback: clock, window probe, pad, card and the quarter-second refresh with the
// game probe and the play rules. Game thread.
#pragma once

namespace carvox {

void FrameTick(void* context, double seconds);

}  // namespace carvox
