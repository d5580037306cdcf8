// kerosene-sim's Windows pieces under Wine, measured through the module's own platform calls:
// the game window as the window probe sees it, and the idle processes as the mixer names
// them. Test thread.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kerosene/game_window.h"
#include "kerosene/processes_win.h"
#include "platform/audio_mixer.h"
#include "platform/platform_error.h"
#include "platform/system.h"

namespace {

namespace platform = carvox::platform;

struct Size {
  int32_t width;
  int32_t height;
  bool operator==(const Size&) const = default;
};

// What EnumerateOwnWindows reports, as the probe would read it.
std::vector<Size> OwnWindows() {
  std::vector<Size> sizes;
  platform::EnumerateOwnWindows(
      [](void* context, int32_t width, int32_t height) {
        static_cast<std::vector<Size>*>(context)->push_back({width, height});
      },
      &sizes);
  return sizes;
}

bool ImagePathOf(uint32_t process_id, std::u16string* path) {
  try {
    *path = platform::QueryProcessImagePath(process_id);
    return true;
  } catch (const platform::PlatformError&) {
    return false;
  }
}

TEST(GameWindow, TheProbeMeasuresTheClientSizeAfterEveryResize) {
  kerosene::GameWindow window;
  std::string error;
  ASSERT_TRUE(window.Open(1280, 720, &error)) << error;
  EXPECT_EQ(OwnWindows(), (std::vector<Size>{{1280, 720}}));
  // Smaller, wider than tall, and larger than the headless screen: each is the client size.
  const Size sizes[] = {{800, 600}, {1920, 1080}, {3840, 2160}, {640, 1136}};
  for (const Size& size : sizes) {
    ASSERT_TRUE(window.Resize(size.width, size.height)) << size.width << " x " << size.height;
    EXPECT_EQ(OwnWindows(), (std::vector<Size>{size})) << size.width << " x " << size.height;
  }
  window.Close();
  EXPECT_TRUE(OwnWindows().empty());
  EXPECT_FALSE(window.Resize(100, 100));
}

TEST(GameWindow, OpensAgainAfterClose) {
  kerosene::GameWindow window;
  std::string error;
  ASSERT_TRUE(window.Open(320, 200, &error)) << error;
  window.Close();
  ASSERT_TRUE(window.Open(1024, 768, &error)) << error;
  EXPECT_EQ(OwnWindows(), (std::vector<Size>{{1024, 768}}));
}

class IdleProcessesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::u16string temp = platform::TempDirectory();
    ASSERT_FALSE(temp.empty());
    folder_ = temp + u"kerosene-idle-test\\";
  }
  std::u16string folder_;
};

TEST_F(IdleProcessesTest, TheMixerNamesEachLabelsProcessByTheScenariosPath) {
  kerosene::IdleProcesses processes;
  const std::u16string spotify = folder_ + u"Roaming\\Spotify\\Spotify.exe";
  const std::u16string game = folder_ + u"Games\\Victory\\VictoryGame.exe";
  std::string error;
  ASSERT_TRUE(processes.Start(4242, spotify, &error)) << error;
  ASSERT_TRUE(processes.Start(1000, game, &error)) << error;
  const uint32_t spotify_id = processes.RealId(4242);
  const uint32_t game_id = processes.RealId(1000);
  EXPECT_NE(spotify_id, 4242u);
  EXPECT_NE(spotify_id, game_id);
  EXPECT_NE(spotify_id, platform::CurrentProcessId());
  std::u16string path;
  ASSERT_TRUE(ImagePathOf(spotify_id, &path));
  EXPECT_EQ(path, spotify);
  ASSERT_TRUE(ImagePathOf(game_id, &path));
  EXPECT_EQ(path, game);
  // A label without a process stays what it is.
  EXPECT_EQ(processes.RealId(77), 77u);
}

// Held handles would keep an ended process nameable (and End waiting for its bound), so the
// test only ever asks by id, as the mixer does.
TEST_F(IdleProcessesTest, EndedProcessesAreGoneForTheMixer) {
  const std::u16string image = folder_ + u"NiceTunes.EXE";
  std::string error;
  uint32_t kept = 0;
  std::u16string path;
  {
    kerosene::IdleProcesses processes;
    ASSERT_TRUE(processes.Start(4545, image, &error)) << error;
    const uint32_t first = processes.RealId(4545);
    // A second start for the label ends the first process and runs a new one (which may
    // reuse the freed id).
    ASSERT_TRUE(processes.Start(4545, image, &error)) << error;
    const uint32_t second = processes.RealId(4545);
    if (second != first) {
      EXPECT_FALSE(ImagePathOf(first, &path));
    }
    ASSERT_TRUE(ImagePathOf(second, &path));
    EXPECT_EQ(path, image);
    // Once End returns, the mixer can no longer name the process.
    processes.End(4545);
    EXPECT_FALSE(ImagePathOf(second, &path));
    EXPECT_EQ(processes.RealId(4545), 4545u);
    ASSERT_TRUE(processes.Start(4646, image, &error)) << error;
    kept = processes.RealId(4646);
    ASSERT_TRUE(ImagePathOf(kept, &path));
  }
  EXPECT_FALSE(ImagePathOf(kept, &path)) << "the run's end ends every process";
}

// Two runs side by side whose scenarios name the same image: the second cannot overwrite the
// file the first runs, and runs the same program from it.
TEST_F(IdleProcessesTest, TwoRunsShareAnImagePath) {
  const std::u16string image = folder_ + u"Shared\\VictoryGame.exe";
  kerosene::IdleProcesses first_run, second_run;
  std::string error;
  ASSERT_TRUE(first_run.Start(1000, image, &error)) << error;
  ASSERT_TRUE(second_run.Start(1000, image, &error)) << error;
  std::u16string path;
  for (uint32_t id : {first_run.RealId(1000), second_run.RealId(1000)}) {
    ASSERT_TRUE(ImagePathOf(id, &path)) << id;
    EXPECT_EQ(path, image);
  }
  EXPECT_NE(first_run.RealId(1000), second_run.RealId(1000));
}

TEST_F(IdleProcessesTest, APathWithoutADriveIsRefusedWithItsReason) {
  kerosene::IdleProcesses processes;
  struct Case {
    const char* name;
    std::u16string path;
  } cases[] = {{"bare name", u"Spotify.exe"}, {"relative", u"Apps\\Spotify.exe"}, {"empty", u""}};
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(processes.Start(1, c.path, &error)) << c.name;
    EXPECT_NE(error.find("full path"), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(processes.RealId(1), 1u) << c.name;
  }
}

}  // namespace
