// The Play On rules: their transition table, the rule per setting, and whole episodes driven
// through the frame tick. Game thread.
#include "game/play_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/manual_controls.h"
#include "game_fixture.h"

namespace carvox_test {
namespace {

using carvox::CarState;
using carvox::controller;
using carvox::kCommandPause;
using carvox::kCommandPlay;
using carvox::settings;

// Checks when the media is played and paused for the player, at three levels. RuleHolds is called
// on its own with a setting and a car state; PlayRules is called once per table row with the
// controller's flags set by hand; whole episodes run through FrameTick, with Publish acting as the
// worker and vicehook::Game() as the game. An episode is the stretch of time during which the rule
// holds. Results are read from the drained commands, the recording host's logs and notices, and
// the controller's flags, so each drain also clears the way for the next step.
constexpr char kRulesMetLog[] = "carvox: playing rules met";
constexpr char kIdleNotice[] = "Carvox: open Spotify, Spotifast or a video and I'll play it.";

// The four rule flags, written as "MANC" with a '-' for each that is false: Met, Acted,
// Notice shown, in Charge.
struct Flags {
  // The array of 5 is four letters and the terminator, so a string of another length does not
  // compile. Anything but the expected letter in its place reads as false: "MA-C" is met, acted
  // and in charge, with no notice shown.
  constexpr Flags(const char (&text)[5])
      : met(text[0] == 'M'),
        acted(text[1] == 'A'),
        notice_shown(text[2] == 'N'),
        in_charge(text[3] == 'C') {}
  bool met, acted, notice_shown, in_charge;
};

// One call of PlayRules: the flags and status it starts from, and everything it may change or
// send.
struct TransitionCase {
  const char* name;
  bool holds;
  Flags before;
  SnapshotStatus status;
  bool pause_on_exit;
  uint32_t posted;
  bool logs;
  bool notices;
  Flags after;
  bool card_for_episode;
};

class PlayRulesTest : public GameTest {};

// Each row makes a single call from a given state, so a transition is tested without the steps
// that lead up to it.
TEST_F(PlayRulesTest, TransitionsFollowTheirTable) {
  // name, rule holds, flags before, status, pause on exit, posted, logs, notices, flags after,
  // card for the episode.
  using enum SnapshotStatus;
  // Met without acted means the episode still waits for something to play; once acted is set, a
  // pause by hand is left alone until the rule fails and holds again. With nothing open acted
  // stays false, so a player opened later still gets its Play. The "no episode, in charge" row
  // posts no Pause: PlayRules pauses when an episode ends, and charge held outside one is settled
  // elsewhere in the frame tick.
  const TransitionCase cases[] = {
      // A new episode resets its stale flags, logs once and shows the card, then acts.
      {"new episode, playing", true, "-AN-", kPlaying, true, 0, true, false, "MA-C", true},
      {"new episode, paused", true, "-AN-", kPaused, true, kCommandPlay, true, false, "MA-C", true},
      {"new episode, stopped", true, "----", kStopped, true, kCommandPlay, true, false, "MA-C",
       true},
      {"new episode, nothing open", true, "-AN-", kNone, true, 0, true, true, "M-N-", true},
      {"episode waiting, playing", true, "M---", kPlaying, true, 0, false, false, "MA-C", false},
      {"episode waiting, paused", true, "M-N-", kPaused, true, kCommandPlay, false, false, "MANC",
       false},
      {"episode waiting, nothing open", true, "M---", kNone, true, 0, false, true, "M-N-", false},
      {"episode waiting, notice shown", true, "M-N-", kNone, true, 0, false, false, "M-N-", false},
      {"episode acted, paused by hand", true, "MA-C", kPaused, true, 0, false, false, "MA-C",
       false},
      {"episode acted, playing", true, "MA-C", kPlaying, true, 0, false, false, "MA-C", false},
      {"episode ends, playing", false, "MA-C", kPlaying, true, kCommandPause, false, false, "-A--",
       false},
      {"episode ends, paused", false, "MA-C", kPaused, true, 0, false, false, "-A--", false},
      {"episode ends, pause on exit off", false, "MA-C", kPlaying, false, 0, false, false, "-A--",
       false},
      {"no episode, in charge", false, "-A-C", kPlaying, true, 0, false, false, "-A-C", false},
      {"no episode, idle", false, "----", kPaused, true, 0, false, false, "----", false},
  };
  for (const TransitionCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleState();
    FakeHost fresh;
    controller.host = fresh.api();
    settings.enabled = true;
    // With this setting the rule is simply being in a vehicle, so the row's holds can be passed in
    // as in_vehicle below.
    settings.play_on = carvox::PlayOn::kAnyVehicle;
    settings.pause_on_exit = c.pause_on_exit;
    // A new episode must move card_until to 100 + 8 = 108; in the other rows it must keep the 1
    // set here.
    controller.frame_clock = 100.0;
    controller.card_until = 1.0;
    controller.rules_met = c.before.met;
    controller.rules_acted = c.before.acted;
    controller.idle_notice_shown = c.before.notice_shown;
    controller.in_charge = c.before.in_charge;
    // PlayRules works from the refresh's copy, so the status is written there and no snapshot is
    // published.
    controller.game_snapshot.status = c.status;

    CarState car;
    car.in_vehicle = c.holds;
    carvox::PlayRules(car);

    EXPECT_EQ(carvox::TakeCommands(), c.posted);
    using Texts = std::vector<std::string>;
    // Comparing the whole list catches a second or unexpected text as well as a missing one.
    EXPECT_EQ(fresh.logs, c.logs ? Texts{kRulesMetLog} : Texts{});
    EXPECT_EQ(fresh.notices, c.notices ? Texts{kIdleNotice} : Texts{});
    EXPECT_EQ(controller.rules_met, c.after.met);
    EXPECT_EQ(controller.rules_acted, c.after.acted);
    EXPECT_EQ(controller.idle_notice_shown, c.after.notice_shown);
    EXPECT_EQ(controller.in_charge, c.after.in_charge);
    EXPECT_DOUBLE_EQ(controller.card_until, c.card_for_episode ? 108.0 : 1.0);
  }
}

// Switching enabled off must drop the episode without a Pause, log or notice. The charge stays,
// because giving it up belongs to leaving the car and not to PlayRules.
TEST_F(PlayRulesTest, EnabledOffEndsTheEpisodeSilentlyAndKeepsTheCharge) {
  settings.enabled = false;
  settings.play_on = carvox::PlayOn::kAnyVehicle;
  controller.rules_met = true;
  controller.rules_acted = true;
  controller.idle_notice_shown = true;
  controller.in_charge = true;
  controller.card_until = 1.0;
  // Four calls, in the car and on foot for each status. The checks come after the last one, so a
  // post or text from any of them would show.
  for (SnapshotStatus status : {SnapshotStatus::kPaused, SnapshotStatus::kPlaying}) {
    controller.game_snapshot.status = status;
    for (bool in_vehicle : {true, false}) {
      CarState car;
      car.in_vehicle = in_vehicle;
      carvox::PlayRules(car);
    }
  }
  EXPECT_EQ(carvox::TakeCommands(), 0u);
  EXPECT_TRUE(host.logs.empty());
  EXPECT_TRUE(host.notices.empty());
  EXPECT_FALSE(controller.rules_met);
  EXPECT_FALSE(controller.rules_acted);
  EXPECT_FALSE(controller.idle_notice_shown);
  EXPECT_TRUE(controller.in_charge);
  EXPECT_DOUBLE_EQ(controller.card_until, 1.0);
}

// RuleHolds depends on its two arguments alone, so this needs neither the fixture nor a module
// reset.
TEST(RuleHolds, FollowsThePlayOnSetting) {
  // The fields are in order: in a vehicle, on demand, radio off. A plain station is a vehicle with
  // neither of the other two.
  const CarState on_foot{false, false, false};
  const CarState station{true, false, false};
  const CarState on_demand{true, true, false};
  const CarState radio_off{true, false, true};
  struct Case {
    const char* name;
    carvox::PlayOn play_on;
    CarState car;
    bool holds;
  };
  // A setting that matches no known rule must not hold, so a bad stored value starts no playback.
  const Case cases[] = {
      {"radio off rule, radio off", carvox::PlayOn::kRadioOff, radio_off, true},
      {"radio off rule, station", carvox::PlayOn::kRadioOff, station, false},
      {"radio off rule, on demand", carvox::PlayOn::kRadioOff, on_demand, false},
      {"on demand rule, on demand", carvox::PlayOn::kOnDemand, on_demand, true},
      {"on demand rule, radio off", carvox::PlayOn::kOnDemand, radio_off, false},
      {"on demand rule, station", carvox::PlayOn::kOnDemand, station, false},
      {"any vehicle, station", carvox::PlayOn::kAnyVehicle, station, true},
      {"any vehicle, on foot", carvox::PlayOn::kAnyVehicle, on_foot, false},
      {"button only, radio off", carvox::PlayOn::kButtonOnly, radio_off, false},
      {"button only, station", carvox::PlayOn::kButtonOnly, station, false},
      {"unknown setting", static_cast<carvox::PlayOn>(9), station, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carvox::RuleHolds(c.play_on, c.car), c.holds) << c.name;
  }
}

// --- Whole episodes through the frame tick ------------------------------------------------

class PlayRulesEpisode : public GameTest {};

// One full round: the rule fails, holds, fails and holds again, with the worker's answer published
// after each command.
TEST_F(PlayRulesEpisode, RadioOffPlaysTuningPausesAndOffAgainPlaysAgain) {
  settings.play_on = carvox::PlayOn::kRadioOff;
  Publish(SnapshotStatus::kPaused);
  InCar(kRadioStation7);
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u) << "a station does not meet the rule";

  vicehook::Game().radio = kRadioOff;
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), kCommandPlay);
  ASSERT_EQ(host.logs.size(), 1u);
  EXPECT_EQ(host.logs[0], kRulesMetLog);
  EXPECT_EQ(host.log_levels[0], 0);
  // Compared straight after the refresh that started the episode, while frame_clock is still the
  // value the card was timed from.
  EXPECT_DOUBLE_EQ(controller.card_until, controller.frame_clock + 8.0);

  // The worker's play lands; later refreshes in the same episode neither log nor post again.
  Publish(SnapshotStatus::kPlaying);
  // Four refreshes make one second within the same episode.
  for (int i = 0; i < 4; ++i) Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u);
  EXPECT_EQ(host.logs.size(), 1u);

  vicehook::Game().radio = kRadioStation7;
  // The rule fails while the media plays, so the end of the episode posts Pause and gives up the
  // charge.
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), kCommandPause);
  EXPECT_FALSE(controller.in_charge);

  // Answers that Pause before the rule holds again, so what follows is an ordinary new episode
  // with its own log line.
  Publish(SnapshotStatus::kPaused);
  Refresh();
  vicehook::Game().radio = kRadioOff;
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), kCommandPlay);
  EXPECT_EQ(host.logs.size(), 2u);
}

// The rules' own Pause, sent as the radio came back on, and the player back in the rule
// before it shows. Each case: what the refreshes see after the rule holds again.
TEST_F(PlayRulesEpisode, TheRulesOwnPauseLandingLateIsUndoneAndThePlayersOwnIsNot) {
  struct Case {
    const char* name;
    bool own_pause;              // the rules sent a Pause as the rule failed
    bool answered_before_hold;   // a snapshot that answers it came before the rule held again
    uint32_t posted_after_hold;  // what the rules post once the media shows paused
  };
  // A late pause looks the same in a snapshot whoever made it. What tells them apart is whether
  // the rules sent a Pause of their own shortly before, and these rows vary just that and when the
  // answer comes.
  const Case cases[] = {
      // The app answered, then paused later: the rules had found it playing again.
      {"own pause landing after the rule holds again", true, true, kCommandPlay},
      // Still unanswered when the rule holds: the status it asks for counts, so Play at once.
      {"own pause unanswered when the rule holds again", true, false, 0},
      {"a pause the player made in the app", false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleState();
    controller.host = host.api();
    settings.enabled = true;
    settings.play_on = carvox::PlayOn::kRadioOff;
    // With the setting off the rules send no Pause as the rule fails, so the pause seen later can
    // only be the player's.
    settings.pause_on_exit = c.own_pause;
    Publish(SnapshotStatus::kPlaying);
    InCar(kRadioOff);
    Refresh();
    // Media found playing counts as acted on: the episode takes charge but has nothing to post.
    ASSERT_EQ(carvox::TakeCommands(), 0u) << "found playing";
    vicehook::Game().radio = kRadioStation7;
    Refresh();
    ASSERT_EQ(carvox::TakeCommands(), c.own_pause ? kCommandPause : 0u);
    // The app still plays: it answers the Pause before it acts on it, or not at all yet.
    if (c.answered_before_hold) Publish(SnapshotStatus::kPlaying);
    vicehook::Game().radio = kRadioOff;
    Refresh();
    const uint32_t at_hold = carvox::TakeCommands();
    // The old snapshot says playing, but the pending Pause outweighs it. The media counts as
    // paused and the new episode plays at once; there is no later pause to follow, so the case
    // ends here.
    if (!c.answered_before_hold) {
      EXPECT_EQ(at_hold, kCommandPlay) << "the Pause still on its way";
      continue;
    }
    EXPECT_EQ(at_hold, 0u) << "found playing again";
    // The pause shows up in an episode already acted on. It is undone with Play if it was the
    // rules' own, and left alone if it was the player's.
    Publish(SnapshotStatus::kPaused);
    Refresh();
    EXPECT_EQ(carvox::TakeCommands(), c.posted_after_hold);
    // Still paused, though the snapshot now answers that Play. The rules' Pause is undone one
    // time, so a second Play must not follow.
    Publish(SnapshotStatus::kPaused);
    Refresh();
    EXPECT_EQ(carvox::TakeCommands(), 0u) << "once";
  }
}

// The rules remember their own Pause for a limited time. Without a limit, a pause the player makes
// much later would be taken for it and undone.
TEST_F(PlayRulesEpisode, TheRulesOwnPauseThatNeverLandsIsForgottenAfterAWhile) {
  settings.play_on = carvox::PlayOn::kRadioOff;
  settings.pause_on_exit = true;
  Publish(SnapshotStatus::kPlaying);
  InCar(kRadioOff);
  Refresh();
  vicehook::Game().radio = kRadioStation7;
  Refresh();
  ASSERT_EQ(carvox::TakeCommands(), kCommandPause);
  // The Pause is answered and the media still plays, so the rules go on expecting it to land.
  Publish(SnapshotStatus::kPlaying);  // the app refused
  vicehook::Game().radio = kRadioOff;
  Refresh();
  ASSERT_EQ(carvox::TakeCommands(), 0u);
  // 60 refreshes of 0.25 s. The snapshot published next is the same as for a late landing; the
  // time passed is the one difference.
  for (int i = 0; i < 60; ++i) Refresh();  // 15 s of refreshes
  Publish(SnapshotStatus::kPaused);        // now the player pauses in the app
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u);
}

// An episode with nothing open stays waiting and does not count as acted, which is what lets it
// play once something appears.
TEST_F(PlayRulesEpisode, NothingOpenNoticesOnceAndPlaysWhenAPausedPlayerAppears) {
  settings.play_on = carvox::PlayOn::kAnyVehicle;
  Publish(SnapshotStatus::kNone);
  InCar(kRadioStation7);
  // Several refreshes in one episode, to show that the notice is not repeated on each.
  for (int i = 0; i < 5; ++i) Refresh();
  ASSERT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.notices[0], kIdleNotice);
  EXPECT_EQ(carvox::TakeCommands(), 0u);

  Publish(SnapshotStatus::kPaused, "Spotify", "Artist - Song");
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), kCommandPlay);
  // The snapshot still says paused, but the episode has acted by now and must not post Play again.
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u);
  EXPECT_EQ(host.notices.size(), 1u);
  // One log line over the whole test: the player's arrival continued the waiting episode and did
  // not start another.
  EXPECT_EQ(host.logs.size(), 1u);
  EXPECT_TRUE(controller.in_charge);
}

// Charge must end on leaving even when no Pause goes out, or it would carry over into the next
// drive and pause media the player started.
TEST_F(PlayRulesEpisode, LeavingWithoutPausingStillGivesUpTheCharge) {
  struct Case {
    const char* name;
    carvox::PlayOn play_on;
    bool enabled;
    bool pause_on_exit;
    bool by_hand;  // charge taken with the menu's Play / Pause, not by the rule
    void (*leave)();
  };
  const Case cases[] = {
      {"pause on exit off, leaving the car", carvox::PlayOn::kRadioOff, true, false, false,
       [] { OnFoot(); }},
      {"pause on exit off, tuning to a station", carvox::PlayOn::kRadioOff, true, false, false,
       [] { vicehook::Game().radio = kRadioStation7; }},
      {"pause on exit off, button only", carvox::PlayOn::kButtonOnly, true, false, true,
       [] { OnFoot(); }},
      {"enabled off, play pressed by hand", carvox::PlayOn::kRadioOff, false, true, true,
       [] { OnFoot(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleState();
    controller.host = host.api();
    settings.enabled = c.enabled;
    settings.play_on = c.play_on;
    settings.pause_on_exit = c.pause_on_exit;
    Publish(SnapshotStatus::kPlaying);
    InCar(kRadioOff);
    // Puts the player in the car first, since the menu takes charge only there. In the rule rows
    // this refresh also takes the charge, as the media is found playing.
    Refresh();
    if (c.by_hand) carvox::MenuPlayPause(nullptr);
    // Discards what taking charge posted; the menu's toggle on playing media posts a Pause. The
    // check after leaving then sees the leaving alone.
    carvox::TakeCommands();
    ASSERT_TRUE(controller.in_charge);
    c.leave();
    Refresh();
    EXPECT_EQ(carvox::TakeCommands(), 0u);
    EXPECT_FALSE(controller.in_charge);
    EXPECT_FALSE(controller.rules_met);
  }
}

// With Button Only no rule ever holds, so this Pause comes from the charge taken by hand and not
// from the end of an episode.
TEST_F(PlayRulesEpisode, ButtonOnlyPlayPressedThenLeavingPausesPlayingMedia) {
  settings.play_on = carvox::PlayOn::kButtonOnly;
  Publish(SnapshotStatus::kPaused);
  InCar(kRadioOff);
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u) << "Button Only never plays by itself";
  EXPECT_TRUE(host.logs.empty());

  carvox::MenuPlayPause(nullptr);
  EXPECT_EQ(carvox::TakeCommands(), kCommandPlay);
  EXPECT_TRUE(controller.in_charge);

  // Leaving pauses media that is playing, so the worker's answer to the Play has to be in place
  // before the player gets out.
  Publish(SnapshotStatus::kPlaying);
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u);
  OnFoot();
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), kCommandPause);
  EXPECT_FALSE(controller.in_charge);
  EXPECT_FALSE(controller.in_vehicle);

  // Out of charge now: a second walk posts nothing.
  InCar(kRadioOff);
  // The media still shows as playing, so it is the lost charge that keeps this second trip silent.
  Refresh();
  OnFoot();
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u);
}

TEST_F(PlayRulesEpisode, LeavingTheCarInChargeOfPausedMediaPostsNothing) {
  settings.play_on = carvox::PlayOn::kButtonOnly;
  Publish(SnapshotStatus::kPaused);
  InCar(kRadioOff);
  Refresh();
  // Set directly, as pressing Play would post a command and count the media as playing.
  controller.in_charge = true;
  OnFoot();
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u);
  EXPECT_FALSE(controller.in_charge);
}

// The enabled setting stops the rules' actions, while the same refresh goes on updating what the
// menu shows and whether the player is in a car.
TEST_F(PlayRulesEpisode, EnabledOffPostsNothingButTextsSliderAndVehicleKeepUpdating) {
  settings.enabled = false;
  settings.play_on = carvox::PlayOn::kRadioOff;
  // Gives the refresh a slider item to update; the host must then record the pair of this item,
  // 15, and the snapshot's volume, 40.
  controller.volume_item = 15;
  Publish(SnapshotStatus::kPaused, "Spotify", "Artist - Song", 40);
  InCar(kRadioOff);
  Refresh();
  EXPECT_EQ(carvox::TakeCommands(), 0u);
  EXPECT_TRUE(host.logs.empty());
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(controller.in_vehicle);
  EXPECT_STREQ(controller.radio_text, "Radio off (station 255)");
  EXPECT_STREQ(controller.playing_text, "Paused (Spotify)");
  EXPECT_STREQ(controller.title_text, "Artist - Song");
  // One refresh ran, so one slider update is expected; the assert also guards the read of the
  // first entry.
  ASSERT_EQ(host.slider_sets.size(), 1u);
  EXPECT_EQ(host.slider_sets[0], std::make_pair(15u, 40));
}

}  // namespace
}  // namespace carvox_test
