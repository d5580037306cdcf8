// The game thread's record and the names of its parts. Game thread.
#include "game/game_thread_state.h"

namespace carvox {

constinit GameThreadState game_thread{};
constinit ControllerState& controller = game_thread.controller;
constinit Settings& settings = game_thread.settings;

void ResetGameThreadState() {
  game_thread.controller = ControllerState{};
  game_thread.settings = Settings{};
  game_thread.card = CardCache{};
}

}  // namespace carvox
