// The ten user settings of the "Carvox" page. Game thread: written only by the menu
// handlers (and StandDown), read by the controller, the pad buttons and the card's frame.
#pragma once

#include <cstdint>

#include "card/card.h"
#include "shared/media_state.h"

namespace carvox {

// Each choice's values are the host's indices into the page's table of its texts.
enum class PlayOn : int32_t { kRadioOff, kOnDemand, kAnyVehicle, kButtonOnly };
enum class PadButtonMode : int32_t { kOff, kStickAndDpad, kPlayPauseNext };

// Show Card and Position are the card's own (card/card.h), Player the worker's
// (shared/media_state.h).
struct Settings {
  bool enabled = false;
  PlayOn play_on = PlayOn::kRadioOff;
  PlayerChoice player = PlayerChoice::kAnyApp;
  PadButtonMode pad_buttons = PadButtonMode::kStickAndDpad;
  bool pause_on_exit = true;
  ShowCard show_card = ShowCard::kAuto;
  CardPosition position = CardPosition::kTopRight;
  int move_right = 0;  // percent of the window width
  int move_down = 0;   // percent of the window height
  int size = 100;      // percent, 50..200
};

// Defaults at module load; init does not reset them.
extern Settings& settings;  // game_thread.settings (game/game_thread_state.h)

}  // namespace carvox
