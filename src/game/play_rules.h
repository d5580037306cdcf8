// The Play On rules: play once per episode of the rule holding, pause when it ends. Game
// thread, after each completed game probe.
#pragma once

#include "game/game_probe.h"
#include "game/settings.h"

namespace carvox {

// Whether the Play On setting's rule holds for this car state (only ever in a vehicle).
bool RuleHolds(PlayOn play_on, const CarState& car);

// Sends the rules back to Idle without a pause: the four rule flags false, so a rule that
// holds at the next probe is met anew. The Enabled and Play On handlers, init and StandDown.
void ClearPlayRuleFlags();

// Acts on the rule by the status of game_snapshot: posts Play or Pause, logs the episode's
// start, shows the card and the nothing-open notice, and keeps the four rule flags.
void PlayRules(const CarState& car);

}  // namespace carvox
