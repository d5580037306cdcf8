// The game thread's whole state in one record, initialised at compile time (nothing runs at
// load or unload): the controller, the settings and what the card keeps between frames.
// Game thread only.
#pragma once

#include "card/card.h"
#include "game/controller_state.h"
#include "game/settings.h"

namespace carvox {

struct GameThreadState {
  ControllerState controller;
  Settings settings;
  CardCache card;
};

// `controller` and `settings` name its first two parts.
extern constinit GameThreadState game_thread;

// Everything back as at load, the card's textures too. The module itself never resets the
// record (init resets the controller's per-run fields; the textures outlive a restart, as the
// hook's do); tests start from here.
void ResetGameThreadState();

}  // namespace carvox
