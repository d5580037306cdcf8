// The game window's client size, which the card divides its pixel positions by. Game thread,
// every 2 seconds from the frame tick.
#pragma once

namespace carvox {

// Takes the first of the own process's largest visible windows into screen_w and screen_h;
// a size of 100 px or less on either side keeps the last good one.
void ProbeWindow();

}  // namespace carvox
