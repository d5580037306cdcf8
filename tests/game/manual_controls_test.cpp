// The pad buttons in both layouts and the menu's transport buttons. Game thread.
#include "game/manual_controls.h"

#include <gtest/gtest.h>

#include <vector>

#include "game_fixture.h"

namespace carvox_test {
namespace {

using carvox::controller;
using carvox::kCommandNext;
using carvox::kCommandPause;
using carvox::kCommandPlay;
using carvox::kCommandPrevious;
using carvox::settings;
using namespace carvox::platform;

constexpr char kNothingOpenNotice[] = "Carvox: nothing is open to play.";
constexpr uint16_t kStick = kPadRightStick;

// One poll: the buttons fed in and what that single call has to post and show. Frames of a case
// share prev_pad_buttons, so their order matters.
struct PadFrame {
  uint16_t buttons;
  uint32_t posted;  // commands this frame
  bool card;        // card_until moved to this frame's clock + 6
  // Makes this frame's poll fail whatever buttons says; it defaults to false so that ordinary rows
  // can leave it out.
  bool fails = false;
};

constexpr auto kStickPad = carvox::PadButtonMode::kStickAndDpad;
constexpr auto kFacePad = carvox::PadButtonMode::kPlayPauseNext;

// A run of frames under one layout and one set of controller flags.
struct PadCase {
  const char* name;
  carvox::PadButtonMode layout;
  // The stick layout needs just in_vehicle; the face layout also needs rules_met or in_charge, as
  // the rows below show by varying one at a time.
  bool in_vehicle, rules_met, in_charge;
  std::vector<PadFrame> frames;
  int blocks;  // frames on which the d-pad was hidden from the game
};

class PadButtonsTest : public GameTest {
 protected:
  // The base SetUp resets the module, which clears the pad function, so UseHookPad has to come
  // after it.
  void SetUp() override {
    GameTest::SetUp();
    UseHookPad();
  }
};

// A button acts on the frame where it is down and prev_pad_buttons lacks it. In the stick layout
// the stick must be down on that same frame: with up held first and the stick added later, up is
// no longer new and nothing is posted. Blocking follows the held stick and not the press, so that
// case still hides the d-pad on 2 of its 3 frames.
TEST_F(PadButtonsTest, PressSequencesActOnceOnTheFrameAButtonGoesDown) {
  const PadCase cases[] = {
      {"stick held, then up, right, left",
       kStickPad,
       true,
       false,
       false,
       {{kStick, 0, false},
        {kStick | kPadUp, kCommandPlay, true},
        {kStick | kPadUp, 0, false},
        {kStick, 0, false},
        {kStick | kPadRight, kCommandNext, true},
        {kStick, 0, false},
        {kStick | kPadLeft, kCommandPrevious, true}},
       7},
      {"up held before the stick",
       kStickPad,
       true,
       false,
       false,
       {{kPadUp, 0, false}, {kPadUp | kStick, 0, false}, {kPadUp | kStick, 0, false}},
       2},
      {"stick and up in one frame",
       kStickPad,
       true,
       false,
       false,
       {{kStick | kPadUp, kCommandPlay, true}},
       1},
      {"all three in one frame",
       kStickPad,
       true,
       false,
       false,
       {{kStick | kPadUp | kPadRight | kPadLeft, kCommandPlay | kCommandNext | kCommandPrevious,
         true}},
       1},
      {"d-pad without the stick",
       kStickPad,
       true,
       false,
       false,
       {{kPadUp, 0, false}, {kPadRight, 0, false}, {kPadLeft, 0, false}},
       0},
      {"on foot",
       kStickPad,
       false,
       true,
       true,
       {{kStick, 0, false}, {kStick | kPadUp, 0, false}},
       0},
      {"stick layout ignores A and X",
       kStickPad,
       true,
       true,
       true,
       {{kPadA, 0, false}, {kPadX, 0, false}},
       0},
      {"face buttons without rule or charge",
       kFacePad,
       true,
       false,
       false,
       {{kPadA, 0, false}, {0, 0, false}, {kPadX, 0, false}},
       0},
      {"face buttons with the rule met",
       kFacePad,
       true,
       true,
       false,
       {{kPadA, kCommandPlay, true}, {kPadA, 0, false}, {kPadA | kPadX, kCommandNext, true}},
       0},
      {"face buttons in charge", kFacePad, true, false, true, {{kPadX, kCommandNext, true}}, 0},
      {"face buttons ignore the stick and d-pad",
       kFacePad,
       true,
       true,
       true,
       {{kStick | kPadUp, 0, false}, {kStick | kPadRight, 0, false}},
       0},
      {"face buttons on foot", kFacePad, false, true, true, {{kPadA, 0, false}}, 0},
      // The press counts again, and toggles back: the snapshot still shows the media paused,
      // but it was built before the worker took the Play.
      {"a failed poll forgets held buttons",
       kStickPad,
       true,
       false,
       false,
       {{kStick | kPadUp, kCommandPlay, true},
        {kStick | kPadUp, 0, false, true},
        {kStick | kPadUp, kCommandPause, true}},
       2},
  };
  for (const PadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the last case's counts, held buttons and unanswered commands; it also drops the pad
    // function and settings, which are set again below.
    ResetModuleState();
    UseHookPad();
    settings.enabled = true;
    settings.pad_buttons = c.layout;
    // Published once per case and not per frame, so a second toggle in a case meets a snapshot
    // older than the first toggle's command.
    Publish(SnapshotStatus::kPaused);
    controller.in_vehicle = c.in_vehicle;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const PadFrame& f = c.frames[i];
      // A toggle takes charge, so the case's own flags go back in before each frame; otherwise an
      // early press would let later face buttons through.
      controller.rules_met = c.rules_met;
      controller.in_charge = c.in_charge;
      // The clock runs 10, 20, 30 and so on, giving each frame its own card time: a press at i = 1
      // must set card_until to 20 + 6 = 26, which no other frame could have left there.
      controller.frame_clock = 10.0 * static_cast<double>(i + 1);
      // Cleared so that a frame without a press must leave it at exactly 0.
      controller.card_until = 0.0;
      vicehook::SetPadButtons(f.buttons);
      vicehook::SetPadFails(f.fails);
      carvox::PadButtons();
      // Taking the commands also empties them, so each frame is checked for its own posts alone.
      // Presses in one frame arrive as one mask, with Play, Next and Previous together.
      EXPECT_EQ(carvox::TakeCommands(), f.posted) << "frame " << i;
      EXPECT_DOUBLE_EQ(controller.card_until, f.card ? controller.frame_clock + 6.0 : 0.0)
          << "frame " << i;
      // A failed read stores 0, not the last good buttons. That is why a button held through the
      // failure counts as a new press on the next good frame.
      EXPECT_EQ(controller.prev_pad_buttons, f.fails ? 0 : f.buttons) << "frame " << i;
    }
    // One read for each call, failed reads and frames on foot included.
    EXPECT_EQ(vicehook::PadReads(), static_cast<int>(c.frames.size()));
    EXPECT_EQ(vicehook::BlockCalls(), c.blocks);
    // A case that hid nothing has no last block value to compare.
    if (c.blocks > 0) {
      EXPECT_EQ(vicehook::LastBlockValue(), 2);
    }
  }
}

// A toggle from the pad does more than post: it sets rules_acted, so the play rules take the
// episode as dealt with, takes charge and shows the card. Both layouts must do the same.
TEST_F(PadButtonsTest, ToggleTakesChargeAndMarksTheEpisodeActed) {
  struct Case {
    const char* name;
    carvox::PadButtonMode layout;
    uint16_t press;
    SnapshotStatus status;
    uint32_t posted;
    bool notice;
  };
  using enum SnapshotStatus;
  const Case cases[] = {
      {"stick, paused", kStickPad, kStick | kPadUp, kPaused, kCommandPlay, false},
      {"stick, playing", kStickPad, kStick | kPadUp, kPlaying, kCommandPause, false},
      {"stick, nothing open", kStickPad, kStick | kPadUp, kNone, 0, true},
      {"face, playing", kFacePad, kPadA, kPlaying, kCommandPause, false},
      {"face, nothing open", kFacePad, kPadA, kNone, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleState();
    // A new recording host for each case, so the notice count below starts from zero.
    FakeHost fresh;
    controller.host = fresh.api();
    UseHookPad();
    settings.enabled = true;
    settings.pad_buttons = c.layout;
    Publish(c.status);
    controller.in_vehicle = true;
    // The face layout ignores A unless the rule is met or the player is in charge; the stick
    // layout does not need this.
    controller.rules_met = true;
    controller.frame_clock = 3.0;
    vicehook::SetPadButtons(c.press);
    carvox::PadButtons();
    EXPECT_EQ(carvox::TakeCommands(), c.posted);
    // An assert, because the next check reads notices[0] and must not run on an empty list.
    ASSERT_EQ(fresh.notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(fresh.notices[0], kNothingOpenNotice);
    }
    // Even with nothing to control the press counts as the player's choice.
    EXPECT_TRUE(controller.rules_acted);
    EXPECT_TRUE(controller.in_charge);
    // Clock 3 plus 6 seconds. The card is due in the nothing-open rows too, beside the notice.
    EXPECT_DOUBLE_EQ(controller.card_until, 9.0);
  }
}

// Each of the three conditions alone must stop the poll before it touches the pad, the block call
// or the remembered buttons.
TEST_F(PadButtonsTest, IsNotPolledWhenOffDisabledOrMissing) {
  struct Case {
    const char* name;
    bool enabled;
    carvox::PadButtonMode layout;
    bool has_pad;
  };
  const Case cases[] = {
      {"enabled off", false, kStickPad, true},
      {"pad buttons off", true, carvox::PadButtonMode::kOff, true},
      {"no getPadState", true, kStickPad, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleState();
    // Without this call the pad function stays unset after the reset, which is the missing-export
    // case.
    if (c.has_pad) UseHookPad();
    settings.enabled = c.enabled;
    settings.pad_buttons = c.layout;
    Publish(SnapshotStatus::kPaused);
    controller.in_vehicle = true;
    // A marker that differs from the buttons pressed below: if a poll stored its reading, or a
    // skipped one cleared the field, the last check would see it.
    controller.prev_pad_buttons = kPadX;
    vicehook::SetPadButtons(kStick | kPadUp);
    for (int i = 0; i < 3; ++i) carvox::PadButtons();
    EXPECT_EQ(vicehook::PadReads(), 0);
    EXPECT_EQ(vicehook::BlockCalls(), 0);
    EXPECT_EQ(carvox::TakeCommands(), 0u);
    EXPECT_EQ(controller.prev_pad_buttons, kPadX);
  }
}

// PadButtons has to run on short ticks as well as on those long enough to refresh, or quick
// presses would be lost.
TEST_F(PadButtonsTest, RunsEveryFrameThroughTheFrameTick) {
  settings.pad_buttons = kStickPad;
  Publish(SnapshotStatus::kPaused);
  InCar(kRadioStation7);
  carvox::FrameTick(nullptr, 0.25);  // the probe puts the player in the car
  // The stick alone posts nothing, but each of the next three ticks must hide the d-pad. The first
  // tick had no buttons down and so adds no block.
  vicehook::SetPadButtons(kStick);
  for (int i = 0; i < 3; ++i) carvox::FrameTick(nullptr, 0.01);
  EXPECT_EQ(vicehook::BlockCalls(), 3);
  vicehook::SetPadButtons(kStick | kPadRight);
  carvox::FrameTick(nullptr, 0.01);
  // The first drain in this test, so it also shows that none of the earlier ticks posted anything.
  EXPECT_EQ(carvox::TakeCommands(), kCommandNext);
  // One read per tick: 1 for the probe tick, 3 with the stick held and 1 for the press.
  EXPECT_EQ(vicehook::PadReads(), 5);
}

// --- Toggle and the menu buttons ---------------------------------------------------------

class ManualControlsTest : public GameTest {};

// Toggle must read the published store, since the controller's own copy can be as old as the last
// refresh.
TEST_F(ManualControlsTest, ToggleDecidesByAFreshSnapshot) {
  struct Case {
    const char* name;
    SnapshotStatus stored_status;
    uint32_t posted;
    bool notice;
  };
  using enum SnapshotStatus;
  const Case cases[] = {
      {"nothing open", kNone, 0, true},
      {"stopped", kStopped, kCommandPlay, false},
      {"paused", kPaused, kCommandPlay, false},
      {"playing", kPlaying, kCommandPause, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost fresh;
    controller.host = fresh.api();
    // There is no reset between cases, so the last case's command is still on record. Publish
    // stamps the newest posted sequence, which marks that command as answered and lets this status
    // count as it stands.
    Publish(c.stored_status);
    // The refresh's copy says otherwise; the store is what counts.
    controller.game_snapshot.status =
        c.stored_status == kPlaying ? SnapshotStatus::kPaused : SnapshotStatus::kPlaying;
    carvox::Toggle();
    EXPECT_EQ(carvox::TakeCommands(), c.posted);
    ASSERT_EQ(fresh.notices.size(), c.notice ? 1u : 0u);
    if (c.notice) {
      EXPECT_EQ(fresh.notices[0], kNothingOpenNotice);
    }
  }
}

// The menu's buttons work anywhere, but Play / Pause takes charge only in a car, as charge is what
// later pauses the media on leaving. Unlike the pad's toggle it leaves rules_acted and the card
// alone.
TEST_F(ManualControlsTest, MenuButtonsPostOnFootAndInACar) {
  for (bool in_vehicle : {false, true}) {
    SCOPED_TRACE(in_vehicle ? "in a car" : "on foot");
    // Published again on each pass: the first pass posted Play, and with the old snapshot that
    // Play would still be pending and turn the next toggle into a Pause.
    Publish(SnapshotStatus::kPaused);
    controller.in_vehicle = in_vehicle;
    controller.in_charge = false;
    controller.rules_acted = false;
    // These are put back by hand because the loop does not reset the module.
    controller.card_until = 0.0;

    carvox::MenuPlayPause(nullptr);
    EXPECT_EQ(carvox::TakeCommands(), kCommandPlay);
    EXPECT_EQ(controller.in_charge, in_vehicle);
    EXPECT_FALSE(controller.rules_acted);
    EXPECT_DOUBLE_EQ(controller.card_until, 0.0);

    carvox::MenuNext(nullptr);
    EXPECT_EQ(carvox::TakeCommands(), kCommandNext);
    carvox::MenuPrevious(nullptr);
    EXPECT_EQ(carvox::TakeCommands(), kCommandPrevious);
    EXPECT_DOUBLE_EQ(controller.card_until, 0.0);
  }
}

// The enabled setting gates the pad and the play rules, not the menu.
TEST_F(ManualControlsTest, MenuButtonsWorkWithEnabledOffWhileThePadIsNotPolled) {
  UseHookPad();
  settings.enabled = false;
  Publish(SnapshotStatus::kPlaying);
  InCar(kRadioOff);
  // A press that would toggle at once if the pad were read.
  vicehook::SetPadButtons(kStick | kPadUp);
  for (int i = 0; i < 3; ++i) Refresh();
  EXPECT_EQ(vicehook::PadReads(), 0);
  // Drained before the menu is used, so the next checks see the menu's commands alone.
  EXPECT_EQ(carvox::TakeCommands(), 0u);

  carvox::MenuPlayPause(nullptr);
  EXPECT_EQ(carvox::TakeCommands(), kCommandPause);
  carvox::MenuNext(nullptr);
  carvox::MenuPrevious(nullptr);
  // Two posts before one drain: both bits must come out, the later one not replacing the earlier.
  EXPECT_EQ(carvox::TakeCommands(), kCommandNext | kCommandPrevious);
}

}  // namespace
}  // namespace carvox_test
