// The Volume slider and the Volume Up and Down buttons: what they request, when they move the
// slider and when they only tell the player that there is no volume. Game thread.
#include "game/volume_items.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "game_fixture.h"

namespace carvox_test {
namespace {

// Calls StepVolume and VolumeSliderChanged directly, with no worker running, and checks the
// pending volume request, controller.known_volume and what the fixture's host recorded. Each table
// row resets the module state and installs the host again, so no request or known volume leaks
// from one row into the next. PeekVolumeRequest leaves the request pending, while
// TakeVolumeRequest empties it.
class VolumeItemsTest : public GameTest {};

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
  // Item 0 stands for no slider: the step still posts 50 - 10 = 40 but moves nothing.
  carvox::controller.volume_item = 0;
  carvox::StepVolume(-10);
  EXPECT_EQ(carvox::PeekVolumeRequest(), 40);
  EXPECT_TRUE(host.slider_sets.empty());

  carvox::controller.host = nullptr;
  carvox::controller.known_volume = -1;
  // Empties the 40 posted above; otherwise the last check would find it instead of -1.
  carvox::TakeVolumeRequest();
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
  // The value is clamped before it is compared with the known volume, so 150 at a known 100
  // becomes 100 and posts nothing. While the known volume is -1, a slide to 40 is ignored and
  // leaves it at -1.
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
    carvox::controller.host = host.api();
    carvox::controller.known_volume = c.known_volume;
    carvox::VolumeSliderChanged(c.value);
    EXPECT_EQ(carvox::PeekVolumeRequest(), c.expected_request) << c.name;
    EXPECT_EQ(carvox::controller.known_volume, c.expected_known) << c.name;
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
