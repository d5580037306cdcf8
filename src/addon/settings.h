// The ten user settings of the "Carvox" page. Game thread: written only by the menu
// handlers (and StandDown), read by the controller, the pad buttons and the card.
#pragma once

#include <cstdint>

namespace carvox {

struct Settings {
  bool enabled = false;
  int play_on = 0;      // 0 Radio OFF, 1 ON DEMAND, 2 Any Vehicle, 3 Button Only
  int player = 0;       // 0 Any App, 1 Spotify (desktop), 2 Spotifast
  int pad_buttons = 1;  // 0 Off, 1 Right Stick + D-pad, 2 A Play-Pause, X Next
  bool pause_on_exit = true;
  int show_card = 1;   // 0 Off, 1 Auto, 2 Always
  int position = 0;    // 0 top right .. 5 bottom centre
  int move_right = 0;  // percent of the window width
  int move_down = 0;   // percent of the window height
  int size = 100;      // percent, 50..200
};

inline constexpr int kPlayOnRadioOff = 0;
inline constexpr int kPlayOnOnDemand = 1;
inline constexpr int kPlayOnAnyVehicle = 2;
inline constexpr int kPlayOnButtonOnly = 3;

inline constexpr int kShowCardOff = 0;
inline constexpr int kShowCardAuto = 1;
inline constexpr int kShowCardAlways = 2;

// Defaults at module load; init does not reset them.
extern Settings settings;

}  // namespace carvox
