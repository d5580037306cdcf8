// The Play On rules. Game thread, after each completed game probe.
#include "game/play_rules.h"

#include "card/card.h"
#include "game/controller_state.h"
#include "game/settings.h"
#include "shared/media_state.h"

namespace carvox {
namespace {

constexpr char kRulesMetLog[] = "carvox: playing rules met";
constexpr char kIdleNotice[] = "Carvox: open Spotify, Spotifast or a video and I'll play it.";

void RuleHoldsNow(SnapshotStatus status) {
  ControllerState& c = controller;
  if (!c.rules_met) {
    HostLog(kRulesMetLog);
    c.card_until = c.frame_clock + kCardRulesMetSeconds;
    c.rules_acted = false;
    c.idle_notice_shown = false;
  }
  if (!c.rules_acted) {
    if (status == SnapshotStatus::kPlaying) {
      // Already playing: left alone, but tied to the car so that leaving pauses it.
      c.rules_acted = true;
      c.in_charge = true;
    } else if (status == SnapshotStatus::kStopped || status == SnapshotStatus::kPaused) {
      SendPlay();
      c.rules_acted = true;
      c.in_charge = true;
    } else if (status == SnapshotStatus::kNone && !c.idle_notice_shown) {
      // Once per episode; the episode stays open, so media that appears later still plays.
      HostNotice(kIdleNotice);
      c.idle_notice_shown = true;
    }
  }
  c.rules_met = true;
}

void RuleFailsNow(SnapshotStatus status) {
  ControllerState& c = controller;
  if (!c.rules_met) return;
  if (settings.pause_on_exit && status == SnapshotStatus::kPlaying) SendOwnPause();
  c.in_charge = false;
  c.rules_met = false;
}

// The rules' own Pause, once a snapshot that answers it shows the media no longer playing:
// while the rule holds again that is the Pause landing late, not the player's, and is undone.
void FollowOwnPause(SnapshotStatus status, bool holds) {
  ControllerState& c = controller;
  if (!c.own_pause) return;
  if (c.frame_clock >= c.own_pause_until) {
    c.own_pause = false;
    return;
  }
  if (!Answers(c.game_snapshot.command_seq, c.own_pause_seq) ||
      status == SnapshotStatus::kPlaying || status == SnapshotStatus::kNone)
    return;
  c.own_pause = false;
  if (holds && c.rules_acted) SendPlay();
}

}  // namespace

void ClearPlayRuleFlags() {
  controller.rules_met = false;
  controller.rules_acted = false;
  controller.idle_notice_shown = false;
  controller.in_charge = false;
}

bool RuleHolds(PlayOn play_on, const CarState& car) {
  if (!car.in_vehicle) return false;
  switch (play_on) {
    case PlayOn::kRadioOff:
      return car.radio_off;
    case PlayOn::kOnDemand:
      return car.on_demand;
    case PlayOn::kAnyVehicle:
      return true;
    case PlayOn::kButtonOnly:
      return false;
  }
  return false;
}

void PlayRules(const CarState& car) {
  if (!settings.enabled) {
    // in_charge survives: only the Enabled and Play On handlers and StandDown drop it.
    controller.rules_met = false;
    controller.rules_acted = false;
    controller.idle_notice_shown = false;
    return;
  }
  const SnapshotStatus status = controller.game_snapshot.status;
  const bool holds = RuleHolds(settings.play_on, car);
  if (holds) {
    RuleHoldsNow(status);
  } else {
    RuleFailsNow(status);
  }
  FollowOwnPause(status, holds);
}

}  // namespace carvox
