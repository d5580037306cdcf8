// kerosene-sim's Windows pieces under Wine, measured through the module's own platform calls:
// the game window as the window probe sees it, and the idle processes as the mixer names
// them. Test thread.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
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

// The owner's side of the next test, run in a process of its own: it starts one idle process,
// hands over its id, and when told, ends at once, without any destructor running.
constexpr char kOwnerEnv[] = "KEROSENE_IDLE_OWNER";
TEST(IdleProcessesOwner, DISABLED_StartsOneAndEndsAbruptly) {
  const char* name = std::getenv(kOwnerEnv);
  ASSERT_NE(name, nullptr);
  const std::string base = name;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, (base + "-ready").c_str());
  HANDLE end = OpenEventA(SYNCHRONIZE, FALSE, (base + "-end").c_str());
  ASSERT_TRUE(ready != nullptr && end != nullptr);
  auto* processes = new kerosene::IdleProcesses;  // never deleted: the point of the test
  std::string error;
  const std::u16string temp = platform::TempDirectory();
  ASSERT_TRUE(processes->Start(4545, temp + u"kerosene-idle-test\\Owner\\NiceTunes.EXE", &error))
      << error;
  FILE* file = std::fopen((base + ".id").c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fprintf(file, "%u\n", processes->RealId(4545));
  std::fclose(file);
  SetEvent(ready);
  WaitForSingleObject(end, 60000);
  TerminateProcess(GetCurrentProcess(), 3);
}

// However kerosene-sim ends, its idle processes end with it (a process left running keeps
// Wine's services up, and with them the output of whoever ran kerosene-sim).
TEST_F(IdleProcessesTest, TheyEndWhenTheirOwnerIsTerminated) {
  const std::string base = "kerosene-idle-owner-" + std::to_string(GetCurrentProcessId());
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, (base + "-ready").c_str());
  HANDLE end = CreateEventA(nullptr, TRUE, FALSE, (base + "-end").c_str());
  ASSERT_TRUE(ready != nullptr && end != nullptr);
  std::vector<char> self(MAX_PATH * 4);
  ASSERT_GT(GetModuleFileNameA(nullptr, self.data(), static_cast<DWORD>(self.size())), 0u);
  std::string command = std::string("\"") + self.data() +
                        "\" --gtest_also_run_disabled_tests "
                        "--gtest_filter=IdleProcessesOwner.DISABLED_StartsOneAndEndsAbruptly";
  SetEnvironmentVariableA(kOwnerEnv, base.c_str());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION owner{};
  const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &owner);
  SetEnvironmentVariableA(kOwnerEnv, nullptr);
  ASSERT_TRUE(started) << GetLastError();
  CloseHandle(owner.hThread);
  HANDLE both[] = {ready, owner.hProcess};
  ASSERT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0)
      << "the owner ended or hung before its process started";
  unsigned id = 0;
  FILE* file = std::fopen((base + ".id").c_str(), "r");
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fscanf(file, "%u", &id), 1);
  std::fclose(file);
  std::remove((base + ".id").c_str());
  HANDLE idle = OpenProcess(SYNCHRONIZE, FALSE, id);
  ASSERT_NE(idle, nullptr) << "the idle process " << id << " did not run";
  SetEvent(end);
  EXPECT_EQ(WaitForSingleObject(owner.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(owner.hProcess, &code);
  EXPECT_EQ(code, 3u) << "the owner must end abruptly, not by its test's end";
  EXPECT_EQ(WaitForSingleObject(idle, 30000), WAIT_OBJECT_0)
      << "the idle process outlived its owner";
  CloseHandle(idle);
  CloseHandle(owner.hProcess);
  CloseHandle(ready);
  CloseHandle(end);
}

}  // namespace
