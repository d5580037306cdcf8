// The Volume slider and the Volume Up and Down buttons: what they request, when they move the
// slider and when they only tell the player that there is no volume. Game thread.
#include "game/volume_items.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "game/manual_controls.h"
#include "game_fixture.h"
#include "hook/vicehook_control.h"

namespace carvox_test {
namespace {

// A controlled app with a mixer entry is open unless a test says otherwise.
class VolumeItemsTest : public GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    Publish(SnapshotStatus::kPaused, "Spotify", "A - B", 50);
  }
};

constexpr char kNoVolume[] = "Carvox: the player's volume isn't in Windows' mixer.";

TEST_F(VolumeItemsTest, StepPostsClampedVolumeAndMovesSlider) {
  struct StepCase {
    const char* name;
    int known_volume;
    int snapshot_volume;
    int delta;
    int expected;  // posted and shown; -1 for nothing posted
  };
  // The known volume wins over the snapshot's: 20 + 10 posts 30, not 80 + 10. A step that changes
  // nothing still posts, as 100 + 10 is held to 100 and sent again; the slider handler differs
  // here.
  const StepCase cases[] = {
      {"UpFromKnown", 50, -1, 10, 60},         {"UpClampsAtTop", 95, -1, 10, 100},
      {"UpAtTopPostsAgain", 100, -1, 10, 100}, {"DownClampsAtZero", 3, -1, -10, 0},
      {"KnownBeatsSnapshot", 20, 80, 10, 30},  {"SnapshotWhenNoneKnown", -1, 40, 10, 50},
      {"SnapshotZero", -1, 0, -10, 0},         {"NoVolumeAnywhere", -1, -1, 10, -1},
  };
  for (const StepCase& c : cases) {
    ResetModuleState();
    // The host's records last for the whole test, so a notice or slider move left from an earlier
    // row would fail this row's exact comparison.
    host.notices.clear();
    host.slider_sets.clear();
    carvox::controller.host = host.api();
    carvox::controller.volume_item = 7;
    carvox::controller.known_volume = c.known_volume;
    Publish(SnapshotStatus::kPaused, "Spotify", "A - B", c.snapshot_volume);

    carvox::StepVolume(c.delta);

    EXPECT_EQ(carvox::PeekVolumeRequest(), c.expected) << c.name;
    if (c.expected < 0) {
      EXPECT_EQ(host.notices, std::vector<std::string>{kNoVolume}) << c.name;
      EXPECT_TRUE(host.slider_sets.empty()) << c.name;
      EXPECT_EQ(carvox::controller.known_volume, -1) << c.name;
    } else {
      EXPECT_TRUE(host.notices.empty()) << c.name;
      EXPECT_EQ(host.slider_sets, (std::vector<std::pair<uint32_t, int>>{{7u, c.expected}}))
          << c.name;
      EXPECT_EQ(carvox::controller.known_volume, c.expected) << c.name;
    }
  }
}

TEST_F(VolumeItemsTest, StepWithoutSliderOrHostStillPosts) {
  carvox::controller.known_volume = 50;
  carvox::controller.volume_item = 0;
  carvox::StepVolume(-10);
  EXPECT_EQ(carvox::PeekVolumeRequest(), 40);
  EXPECT_TRUE(host.slider_sets.empty());

  carvox::controller.host = nullptr;
  carvox::controller.known_volume = -1;
  carvox::TakeVolumeRequest();
  Publish(SnapshotStatus::kPaused, "Spotify", "A - B", -1);
  carvox::StepVolume(10);  // the notice has nowhere to go; nothing is posted
  EXPECT_EQ(carvox::PeekVolumeRequest(), -1);
}

TEST_F(VolumeItemsTest, SliderPostsOnlyRealChanges) {
  struct SlideCase {
    const char* name;
    int known_volume;
    int value;
    int expected_request;  // -1 for nothing posted
    int expected_known;
  };
  const SlideCase cases[] = {
      {"NoVolumeSeenYet", -1, 40, -1, -1},
      {"SameAsKnown", 40, 40, -1, 40},
      {"Change", 40, 65, 65, 65},
      {"ToZero", 40, 0, 0, 0},
      {"AboveRangeClamps", 40, 150, 100, 100},
      {"BelowRangeClamps", 40, -20, 0, 0},
      {"AboveRangeAtKnownTop", 100, 150, -1, 100},
  };
  for (const SlideCase& c : cases) {
    ResetModuleState();
    Publish(SnapshotStatus::kPaused, "Spotify", "A - B", 50);
    carvox::controller.host = host.api();
    carvox::controller.known_volume = c.known_volume;
    carvox::VolumeSliderChanged(c.value);
    EXPECT_EQ(carvox::PeekVolumeRequest(), c.expected_request) << c.name;
    EXPECT_EQ(carvox::controller.known_volume, c.expected_known) << c.name;
  }
}

// Every Volume item against the three desktops a player meets, beside the Play / Pause
// button and the pad's toggle, which already say when nothing is open: with nothing to
// control each says so with that same notice, requests nothing and leaves the slider at 50.
TEST_F(VolumeItemsTest, EachVolumeItemAndTheToggleAgainstNoAppNoMixerEntryAndANormalApp) {
  constexpr char kNothingOpen[] = "Carvox: nothing is open to play.";
  enum class Desktop { kNoApp, kNoMixerEntry, kNormal };
  struct Action {
    const char* name;
    void (*act)();
  };
  const Action actions[] = {
      {"menu Volume Up", [] { carvox::StepVolume(10); }},
      {"menu Volume Down", [] { carvox::StepVolume(-10); }},
      {"menu Volume slider to 70", [] { carvox::VolumeSliderChanged(70); }},
      {"menu Play / Pause", [] { carvox::MenuPlayPause(nullptr); }},
      {"pad toggle",
       [] {
         vicehook::SetPadButtons(carvox::platform::kPadRightStick | carvox::platform::kPadUp);
         carvox::PadButtons();
       }},
  };
  struct Expected {
    const char* notice;  // nullptr: none
    int request;         // the volume posted, -1 none
    int slider;          // where the addon set the slider, -1 not set
    uint32_t commands;
  };
  struct Case {
    Desktop desktop;
    const char* desktop_name;
    Expected expected[std::size(actions)];
  };
  // The slider shows 50 from an earlier app; the host already moved it to 70 for the slider's
  // own case, and the addon puts it back where nothing is open.
  const Case cases[] = {
      {Desktop::kNoApp,
       "no app",
       {{kNothingOpen, -1, -1, 0},
        {kNothingOpen, -1, -1, 0},
        {kNothingOpen, -1, 50, 0},
        {kNothingOpen, -1, -1, 0},
        {kNothingOpen, -1, -1, 0}}},
      // The slider still shows the level last read, which the app's next entry would take.
      {Desktop::kNoMixerEntry,
       "an app without a mixer entry",
       {{nullptr, 60, 60, 0},
        {nullptr, 40, 40, 0},
        {nullptr, 70, -1, 0},
        {nullptr, -1, -1, carvox::kCommandPlay},
        {nullptr, -1, -1, carvox::kCommandPlay}}},
      {Desktop::kNormal,
       "a normal app",
       {{nullptr, 60, 60, 0},
        {nullptr, 40, 40, 0},
        {nullptr, 70, -1, 0},
        {nullptr, -1, -1, carvox::kCommandPlay},
        {nullptr, -1, -1, carvox::kCommandPlay}}},
  };
  for (const Case& c : cases) {
    for (size_t i = 0; i < std::size(actions); ++i) {
      SCOPED_TRACE(std::string(actions[i].name) + " with " + c.desktop_name);
      ResetModuleState();
      host.notices.clear();
      host.slider_sets.clear();
      UseHookPad();
      carvox::controller.host = host.api();
      carvox::settings.enabled = true;
      carvox::settings.pad_buttons = carvox::PadButtonMode::kStickAndDpad;
      carvox::controller.in_vehicle = true;
      carvox::controller.volume_item = 7;
      carvox::controller.known_volume = 50;
      vicehook::SetPadButtons(0);
      switch (c.desktop) {
        case Desktop::kNoApp:
          Publish(SnapshotStatus::kNone);
          break;
        case Desktop::kNoMixerEntry:
          Publish(SnapshotStatus::kPaused, "Spotify", "A - B", -1);
          break;
        case Desktop::kNormal:
          Publish(SnapshotStatus::kPaused, "Spotify", "A - B", 50);
          break;
      }
      actions[i].act();
      const Expected& e = c.expected[i];
      if (e.notice != nullptr) {
        EXPECT_EQ(host.notices, std::vector<std::string>{e.notice});
      } else {
        EXPECT_TRUE(host.notices.empty()) << host.notices.front();
      }
      EXPECT_EQ(carvox::PeekVolumeRequest(), e.request);
      if (e.slider >= 0) {
        EXPECT_EQ(host.slider_sets, (std::vector<std::pair<uint32_t, int>>{{7u, e.slider}}));
      } else {
        EXPECT_TRUE(host.slider_sets.empty());
      }
      EXPECT_EQ(carvox::controller.known_volume, e.request >= 0 ? e.request : 50);
      EXPECT_EQ(carvox::TakeCommands(), e.commands);
    }
  }
}

TEST_F(VolumeItemsTest, SecondRequestReplacesFirst) {
  carvox::controller.known_volume = 50;
  carvox::VolumeSliderChanged(70);
  // The step starts from the slider's 70, not from 50, so the single pending request becomes 60
  // and the second take finds nothing.
  carvox::StepVolume(-10);
  EXPECT_EQ(carvox::TakeVolumeRequest(), 60);
  EXPECT_EQ(carvox::TakeVolumeRequest(), -1);
}

}  // namespace
}  // namespace carvox_test
