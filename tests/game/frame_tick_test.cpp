// The frame tick: its pacing, the game probe's gates, texts and natives, the window probe,
// change detection, the "Now" texts and the Volume slider. Game thread.
#include "game/frame_tick.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "game/game_probe.h"
#include "game_fixture.h"
#include "platform/game_natives.h"
#include "platform/sim/sim_desktop.h"

namespace carvox_test {
namespace {

using carvox::controller;
using carvox::settings;

using carvox::platform::kNativeBusyGate;
using carvox::platform::kNativeInVehicle;
using carvox::platform::kNativeRadio;
using carvox::platform::kNativeReadyGate;
constexpr uint64_t kNativePlayer = carvox::platform::kNativePlayerCharacter;

class GameProbeTest : public GameTest {};

// Each case stops the probe at a later point, and the number of natives called shows where: 1 for
// the missing player, 2 for the busy gate, 3 for the ready gate. The flags and the radio text
// start with values a completed probe would replace, so a write made before the gates are passed
// shows up as a change.
TEST_F(GameProbeTest, GatesStopTheRefreshWithFlagsAndRadioTextUnchanged) {
  struct Case {
    const char* name;
    // The character is two words, and a value in either one is enough to count as a player.
    uint64_t player_low, player_high;
    // The probe goes on only when busy is zero and ready is not.
    int32_t busy, ready;
    size_t natives;  // how far the probe got
  };
  const Case cases[] = {
      {"no player", 0, 0, 0, 1, 1},
      {"busy gate set", 1, 0, 1, 1, 2},
      {"ready gate clear", 1, 0, 0, 0, 3},
      {"only the high word still counts as a player, busy", 0, 9, 5, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reset comes before the set-up because it would undo it: host, settings and flags are
    // filled in again for each case.
    ResetModuleState();
    controller.host = host.api();
    settings.enabled = true;
    settings.play_on = carvox::PlayOn::kAnyVehicle;
    // A car episode in progress; the game now reports the player on foot, which a completed
    // probe would act on with a pause.
    controller.in_vehicle = true;
    controller.rules_met = true;
    controller.rules_acted = true;
    controller.in_charge = true;
    carvox::CopyText(controller.radio_text, "Station 7");
    Publish(SnapshotStatus::kPlaying, "Spotify", "Artist - Song");
    vicehook::GameState& game = vicehook::Game();
    game.player_low = c.player_low;
    game.player_high = c.player_high;
    game.busy_gate = c.busy;
    game.ready_gate = c.ready;
    game.in_vehicle = false;

    Refresh();

    EXPECT_EQ(vicehook::Natives().size(), c.natives);
    // With the player on foot, passing the gates would have led to a pause; no command means the
    // rules never saw the half-read state.
    EXPECT_EQ(carvox::TakeCommands(), 0u);
    EXPECT_TRUE(controller.in_vehicle);
    EXPECT_TRUE(controller.rules_met);
    EXPECT_TRUE(controller.rules_acted);
    EXPECT_TRUE(controller.in_charge);
    EXPECT_STREQ(controller.radio_text, "Station 7");
    // The media texts come before the probe and still update.
    EXPECT_STREQ(controller.playing_text, "Playing (Spotify)");
  }
}

// Calls the probe directly, without a frame around it. 255 and all bits set both mean that the
// radio is off, and the text prints the value as signed, hence -1. On foot the value 255 is
// ignored, so radio_off stays false.
TEST_F(GameProbeTest, RadioTextReadsTheRadioValue) {
  struct Case {
    const char* name;
    bool in_vehicle;
    uint32_t radio;
    const char* text;
    bool on_demand, radio_off;
  };
  const Case cases[] = {
      {"on demand tab", true, 140, "ON DEMAND (station 140)", true, false},
      {"radio off", true, 255, "Radio off (station 255)", false, true},
      {"a station", true, 7, "Station 7", false, false},
      {"highest station", true, 254, "Station 254", false, false},
      {"all bits set is off", true, 0xFFFFFFFFu, "Radio off (station -1)", false, true},
      {"on foot", false, 255, "On foot", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vicehook::Game().in_vehicle = c.in_vehicle;
    vicehook::Game().radio = c.radio;
    carvox::CarState car;
    // Each field starts as the opposite of what is expected, so the probe has to write all three,
    // including those that end up false.
    car.in_vehicle = !c.in_vehicle;
    car.on_demand = !c.on_demand;
    car.radio_off = !c.radio_off;
    ASSERT_TRUE(carvox::ProbeGame(car));
    EXPECT_STREQ(controller.radio_text, c.text);
    EXPECT_EQ(controller.in_vehicle, c.in_vehicle);
    EXPECT_EQ(car.in_vehicle, c.in_vehicle);
    EXPECT_EQ(car.on_demand, c.on_demand);
    EXPECT_EQ(car.radio_off, c.radio_off);
  }
}

// The player native is called twice, once ahead of the gates and once after them, and its two
// words then go to the vehicle native as the first of five arguments, with zeros behind them. The
// radio comes last and only in a car, so a refresh on foot makes five calls instead of six.
TEST_F(GameProbeTest, CallsTheNativesInOrderWithTheCharactersWords) {
  vicehook::Game().player_low = 0x1122334455667788u;
  vicehook::Game().player_high = 0x99aabbccddeeff00u;
  InCar(kRadioOff);
  Refresh();
  const std::vector<vicehook::NativeCall>& natives = vicehook::Natives();
  ASSERT_EQ(natives.size(), 6u);
  const uint64_t order[] = {kNativePlayer, kNativeBusyGate,  kNativeReadyGate,
                            kNativePlayer, kNativeInVehicle, kNativeRadio};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(natives[i].hash, order[i]) << "native " << i;
    EXPECT_EQ(natives[i].arg_count, natives[i].hash == kNativeInVehicle ? 5 : 0) << "native " << i;
  }
  const vicehook::NativeCall& vehicle = natives[4];
  EXPECT_EQ(vehicle.args[0], 0x1122334455667788u);
  EXPECT_EQ(vehicle.args[1], 0x99aabbccddeeff00u);
  EXPECT_EQ(vehicle.args[2], 0u);
  EXPECT_EQ(vehicle.args[3], 0u);
  EXPECT_EQ(vehicle.args[4], 0u);

  // The record adds up over refreshes; without clearing it the count on foot would include the
  // first six calls.
  vicehook::ClearNatives();
  OnFoot();
  Refresh();
  ASSERT_EQ(vicehook::Natives().size(), 5u) << "on foot the radio is not read";
  EXPECT_EQ(vicehook::Natives()[4].hash, kNativeInVehicle);
}

// --- Window probe ------------------------------------------------------------------------

class WindowProbeTest : public GameTest {};

// The largest area is chosen first and the size limit is checked afterwards, with no second
// choice: 100 x 5000 is 500000, beats 800 x 600 at 480000 and is then rejected, so the size stays
// at the 2560 x 1440 a reset leaves. Both sides must exceed 100. 1600 x 900 and 1200 x 1200 are
// both 1440000, so the earlier one stays. 70000 x 70000 is 4.9 billion, more than 32 bits hold.
TEST_F(WindowProbeTest, TakesTheFirstOfTheLargestWindowsAboveOneHundredPixels) {
  using carvox::sim::SimWindow;
  struct Case {
    const char* name;
    std::vector<SimWindow> windows;
    float width, height;
  };
  // These three are larger than the 1024 x 768 window listed after them, so counting any one of
  // them would change the result.
  SimWindow hidden{3840, 2160};
  hidden.visible = false;
  SimWindow foreign{3840, 2160};
  foreign.own_process = false;
  SimWindow unreadable{3840, 2160};
  unreadable.client_readable = false;
  const Case cases[] = {
      {"largest wins", {{800, 600}, {1920, 1080}, {1280, 720}}, 1920, 1080},
      {"first of equal areas", {{1600, 900}, {1200, 1200}}, 1600, 900},
      {"largest too narrow keeps the last size", {{100, 5000}, {800, 600}}, 2560, 1440},
      {"largest too low keeps the last size", {{5000, 100}, {800, 600}}, 2560, 1440},
      {"just above the limit", {{101, 101}}, 101, 101},
      {"no window keeps the last size", {}, 2560, 1440},
      {"hidden, foreign and unreadable windows do not count",
       {hidden, foreign, unreadable, {1024, 768}},
       1024,
       768},
      {"huge sides do not overflow", {{70000, 70000}, {1920, 1080}}, 70000, 70000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleState();
    for (const SimWindow& w : c.windows) ASSERT_GE(carvox::sim::AddWindow(w), 0);
    // No time passes here: the first frame after a reset probes whatever its duration.
    carvox::FrameTick(nullptr, 0.0);
    EXPECT_FLOAT_EQ(controller.screen_w, c.width);
    EXPECT_FLOAT_EQ(controller.screen_h, c.height);
  }
}

// The first probe is at clock 0. Four frames of 0.5 bring the clock to 2.0, which is not more than
// two seconds later, so the fifth probes at 2.5. Steps of 0.5 are exact in binary, so the limit is
// hit without rounding error.
TEST_F(WindowProbeTest, FirstFrameProbesThenEveryTwoSeconds) {
  int id = carvox::sim::AddWindow({1920, 1080});
  carvox::FrameTick(nullptr, 0.0);
  EXPECT_FLOAT_EQ(controller.screen_w, 1920.0f);
  EXPECT_FLOAT_EQ(controller.screen_h, 1080.0f);

  carvox::sim::SetWindowSize(id, 1280, 720);
  for (int i = 0; i < 4; ++i) carvox::FrameTick(nullptr, 0.5);
  EXPECT_FLOAT_EQ(controller.screen_w, 1920.0f) << "exactly 2 seconds is not yet due";
  carvox::FrameTick(nullptr, 0.5);
  EXPECT_FLOAT_EQ(controller.screen_w, 1280.0f);
  EXPECT_FLOAT_EQ(controller.screen_h, 720.0f);
  EXPECT_DOUBLE_EQ(controller.last_window_probe, 2.5);

  // A window that shrinks to nothing keeps the last good size.
  carvox::sim::SetWindowSize(id, 0, 0);
  // Six frames take the clock from 2.5 to 5.5. The next probe falls due at 5.0, so it has met the
  // empty window by the time the size is checked.
  for (int i = 0; i < 6; ++i) carvox::FrameTick(nullptr, 0.5);
  EXPECT_FLOAT_EQ(controller.screen_w, 1280.0f);
  EXPECT_FLOAT_EQ(controller.screen_h, 720.0f);
}

// --- Pacing ------------------------------------------------------------------------------

class FrameTickTest : public GameTest {};

TEST_F(FrameTickTest, RefreshesOnceAQuarterSecondHasPassedAndStartsCountingAgain) {
  Publish(SnapshotStatus::kPaused, "Spotify");
  carvox::FrameTick(nullptr, 0.1);
  carvox::FrameTick(nullptr, 0.1);
  EXPECT_STREQ(controller.playing_text, "-");
  carvox::FrameTick(nullptr, 0.1);
  EXPECT_STREQ(controller.playing_text, "Paused (Spotify)");
  EXPECT_DOUBLE_EQ(controller.refresh_accum, 0.0);

  // The accumulator starts over from zero: 0.05 left over would refresh after 0.2 more.
  Publish(SnapshotStatus::kPlaying, "Spotify");
  carvox::FrameTick(nullptr, 0.2);
  EXPECT_STREQ(controller.playing_text, "Paused (Spotify)");
  carvox::FrameTick(nullptr, 0.05);
  EXPECT_STREQ(controller.playing_text, "Playing (Spotify)");
  EXPECT_DOUBLE_EQ(controller.frame_clock, 0.55);
}

// A single NaN or infinity added to the clock would stay in it for good, and no later deadline
// could be worked out from it. The first frame of 1.0 refreshes and empties the accumulator, so
// both values are known before the bad durations arrive.
TEST_F(FrameTickTest, BadFrameDurationsCountAsNoTime) {
  const double bad[] = {-1.0, std::numeric_limits<double>::quiet_NaN(),
                        std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  carvox::FrameTick(nullptr, 1.0);
  for (double seconds : bad) carvox::FrameTick(nullptr, seconds);
  EXPECT_DOUBLE_EQ(controller.frame_clock, 1.0);
  EXPECT_DOUBLE_EQ(controller.refresh_accum, 0.0);
  // The clock still runs and deadlines still work afterwards.
  carvox::FrameTick(nullptr, 2.5);
  // 3.5 is 2.5 seconds after the frame at 1.0, so the window probe is due again and records this
  // clock value.
  EXPECT_DOUBLE_EQ(controller.frame_clock, 3.5);
  EXPECT_DOUBLE_EQ(controller.last_window_probe, 3.5);
}

// Each refresh moves the clock on by 0.25 and a change shows the card for 6 seconds: the first
// gives 0.25 + 6 = 6.25, the third 0.75 + 6 = 6.75, the fourth 1.0 + 6 = 7.0. The second publishes
// the same snapshot again and must leave the time alone. Being in a car is required, and with it
// either a met rule or being in charge.
TEST_F(FrameTickTest, ChangeShowsTheCardOnlyInACarTheAddonIsInvolvedIn) {
  struct Case {
    const char* name;
    bool in_vehicle, rules_met, in_charge;
    bool shows;
  };
  const Case cases[] = {
      {"in a car, in charge", true, false, true, true},
      {"in a car, rule met", true, true, false, true},
      {"in a car, not involved", true, false, false, false},
      {"on foot, in charge", false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleState();
    settings.enabled = true;
    // Button Only keeps the play rules from setting card times of their own; the probe and
    // the rules may change the flags, so each refresh starts from the case's own.
    settings.play_on = carvox::PlayOn::kButtonOnly;
    vicehook::Game().in_vehicle = c.in_vehicle;
    using enum SnapshotStatus;
    auto refresh = [&c](SnapshotStatus status, const char* headline) {
      controller.in_vehicle = c.in_vehicle;
      controller.rules_met = c.rules_met;
      controller.in_charge = c.in_charge;
      // Zeroed each time, so a value other than 0 can only come from this refresh.
      controller.card_until = 0.0;
      Publish(status, "Spotify", headline);
      Refresh();
      return controller.card_until;
    };
    EXPECT_DOUBLE_EQ(refresh(kPaused, "Artist - First"), c.shows ? 6.25 : 0.0) << "first refresh";
    EXPECT_DOUBLE_EQ(refresh(kPaused, "Artist - First"), 0.0) << "no change";
    EXPECT_DOUBLE_EQ(refresh(kPaused, "Artist - Second"), c.shows ? 6.75 : 0.0) << "new headline";
    EXPECT_DOUBLE_EQ(refresh(kPlaying, "Artist - Second"), c.shows ? 7.0 : 0.0) << "new status";
  }
}

// An empty headline is shown as "-". With no session the app name is left out, but a headline is
// still shown, which is how a failure text reaches the title line.
TEST_F(FrameTickTest, NowTextsFollowTheSnapshot) {
  struct Case {
    const char* name;
    SnapshotStatus status;
    const char* app;
    const char* headline;
    const char* playing;
    const char* title;
  };
  using enum SnapshotStatus;
  const Case cases[] = {
      {"nothing", kNone, "", "", "Nothing to control", "-"},
      {"failure text", kNone, "", "media session unavailable", "Nothing to control",
       "media session unavailable"},
      {"stopped", kStopped, "VLC", "Clip", "Stopped (VLC)", "Clip"},
      {"paused", kPaused, "Spotify", "Artist - Song", "Paused (Spotify)", "Artist - Song"},
      {"playing, no headline", kPlaying, "Spotifast", "", "Playing (Spotifast)", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    carvox::MediaSnapshot s;
    carvox::ResetSnapshot(s);
    s.status = c.status;
    carvox::CopyText(s.app_name, c.app);
    carvox::CopyText(s.headline, c.headline);
    carvox::PublishSnapshot(s);
    Refresh();
    EXPECT_STREQ(controller.playing_text, c.playing);
    EXPECT_STREQ(controller.title_text, c.title);
    EXPECT_EQ(controller.game_snapshot.status, c.status);
  }
}

// Filling the whole arrays leaves no terminator, so the copy has to put one in the last byte,
// which costs one character of each text. The playing text must have room for the longest app name
// plus the nine characters of "Paused ()".
TEST_F(FrameTickTest, UnterminatedSnapshotTextsAreCutNotOverrun) {
  carvox::MediaSnapshot s;
  carvox::ResetSnapshot(s);
  s.status = SnapshotStatus::kPaused;
  std::memset(s.app_name, 'a', sizeof s.app_name);
  std::memset(s.headline, 'h', sizeof s.headline);
  carvox::PublishSnapshot(s);
  Refresh();
  EXPECT_EQ(std::strlen(controller.game_snapshot.app_name), sizeof s.app_name - 1);
  EXPECT_EQ(std::strlen(controller.title_text), sizeof s.headline - 1);
  EXPECT_EQ(std::strlen(controller.playing_text), std::strlen("Paused ()") + sizeof s.app_name - 1);
}

// The steps share one controller and depend on their order. The 40 published while there is no
// slider must still move it in the third step, once an item exists, and the same 40 again must
// not. -1 stands for an unknown volume, while 0 is a real one and does move the slider.
TEST_F(FrameTickTest, VolumeSliderFollowsOnlyNewKnownVolumes) {
  struct Step {
    const char* name;
    uint32_t item;
    int volume;
    bool moves;
  };
  const Step steps[] = {
      {"no slider", 0, 40, false},    {"volume unavailable", 15, -1, false},
      {"first volume", 15, 40, true}, {"same volume", 15, 40, false},
      {"new volume", 15, 55, true},   {"silence", 15, 0, true},
  };
  size_t expected_sets = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    controller.volume_item = step.item;
    Publish(SnapshotStatus::kPlaying, "Spotify", "Artist - Song", step.volume);
    Refresh();
    if (step.moves) ++expected_sets;
    // Counts all moves so far, so a step that should not move the slider fails here if it does.
    ASSERT_EQ(host.slider_sets.size(), expected_sets);
    if (step.moves) {
      EXPECT_EQ(host.slider_sets.back(), std::make_pair(15u, step.volume));
      EXPECT_EQ(controller.known_volume, step.volume);
    }
  }
}

// --- The order within a frame --------------------------------------------------------------

// What the recording pad and slider saw: how many drawing calls the frame had made by then.
struct FrameOrder {
  std::vector<size_t> draws_at_pad_poll;
  std::vector<std::pair<int, size_t>> slider_moves;  // value, draws so far
};
// Global because RecordingPad is a plain function that receives only its output pointer. It
// outlives a test, so it has to be reset before the frame that is measured.
FrameOrder frame_order;

// Notes how many draws exist at the moment of the poll and reports no buttons, so the pad itself
// causes no command.
int RecordingPad(PadState* out) {
  frame_order.draws_at_pad_poll.push_back(vicehook::Draws().size());
  *out = PadState{};
  return 1;
}

void RecordingSlider(void*, uint32_t, int value) {
  frame_order.slider_moves.emplace_back(value, vicehook::Draws().size());
}

// Uses two refreshes: the first takes in the old song and moves the slider to 40, the second is
// the one measured. The card therefore runs one refresh behind the snapshot, which is why the
// drawn text and the controller's copy differ at the end.
TEST_F(FrameTickTest, PadThenCardFromTheLastCopyThenRefreshWhoseSliderIgnoresTheGates) {
  settings.show_card = carvox::ShowCard::kAlways;
  // Set by hand, because the busy gate below keeps the probe from ever filling these in.
  controller.in_vehicle = true;
  controller.rules_met = true;
  controller.volume_item = 15;
  controller.pad_state_fn = &RecordingPad;
  host.api()->set_slider = &RecordingSlider;
  // The busy gate stops every refresh at the probe, after its first two natives.
  vicehook::Game().busy_gate = 1;
  Publish(SnapshotStatus::kPaused, "Spotify", "Old - Song", 40);
  Refresh();
  Publish(SnapshotStatus::kPaused, "Spotify", "New - Song", 60);
  vicehook::ClearDraws();
  vicehook::ClearNatives();
  // Reset after the first refresh, so its poll and its move to 40 are not counted.
  frame_order = {};

  Refresh();

  // The pad is read before the card draws anything.
  EXPECT_EQ(frame_order.draws_at_pad_poll, std::vector<size_t>{0});
  // The card shows the copy of the last refresh; this frame's refresh comes after it.
  std::vector<std::string> texts;
  for (const vicehook::DrawCall& d : vicehook::Draws())
    if (d.kind == vicehook::DrawKind::kText) texts.emplace_back(d.text);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], "Old - Song");
  EXPECT_STREQ(controller.game_snapshot.headline, "New - Song");
  // The slider follows though the gates stopped the probe, and only once the card is drawn.
  EXPECT_EQ(vicehook::Natives().size(), 2u);
  ASSERT_EQ(frame_order.slider_moves.size(), 1u);
  EXPECT_EQ(frame_order.slider_moves[0].first, 60);
  // Equal to the final count, so no drawing followed the slider move; the next check rules out a
  // pass with nothing drawn.
  EXPECT_EQ(frame_order.slider_moves[0].second, vicehook::Draws().size());
  EXPECT_GT(frame_order.slider_moves[0].second, 0u);
}

// The set-up leads into paths that would call the host: the idle notice, as a rule is met with
// nothing to control, and the slider, as a new volume arrives. With no host the calls are left
// out, but the state still moves on: the notice counts as shown and 30 as the known volume.
TEST_F(FrameTickTest, RunsWithoutAHost) {
  controller.host = nullptr;
  settings.play_on = carvox::PlayOn::kAnyVehicle;
  controller.volume_item = 15;
  Publish(SnapshotStatus::kNone, "", "", 30);
  InCar(kRadioOff);
  Refresh();
  EXPECT_TRUE(controller.rules_met);
  EXPECT_TRUE(controller.idle_notice_shown);
  EXPECT_EQ(controller.known_volume, 30);
}

}  // namespace
}  // namespace carvox_test
