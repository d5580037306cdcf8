// The car's state read through the game's natives at each refresh. Game thread.
#pragma once

#include <cstdint>

namespace carvox {

// What one completed probe found.
struct CarState {
  bool in_vehicle = false;
  bool on_demand = false;  // the radio is on its ON DEMAND tab
  bool radio_off = false;
};

// Runs the natives in their order. False when there is no player or a gate says not now:
// then in_vehicle, radio_text and the rule flags are left as they were. On success it sets
// in_vehicle and radio_text, and on leaving a car that the addon took charge of outside an
// episode, pauses playing media (with enabled and pause_on_exit) and gives up the charge.
bool ProbeGame(CarState& car);

}  // namespace carvox
