// The soak run: random game, desktop, menu and pad events at full speed, with what the addon
// shows from outside checked against its invariants all along. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kerosene {

class DesktopScript;
class KeroseneHost;
class Runner;
class Transcript;

struct SoakReport {
  int frames = 0;
  int card_frames = 0;  // frames that drew something, all checked against the card's box
  int game_events = 0;
  int menu_events = 0;
  int pad_events = 0;
  int desktop_events = 0;
  int requests = 0;
  std::vector<std::string> violations;  // "at 12.350: what"
};

// The art folder's path, ending in a separator; empty when unknown. With progress, a line
// on the console every few seconds of the run.
SoakReport RunSoak(Runner& runner, KeroseneHost& host, DesktopScript* desktop,
                   Transcript& transcript, double seconds, uint32_t seed,
                   const std::string& art_folder, bool progress);

}  // namespace kerosene
