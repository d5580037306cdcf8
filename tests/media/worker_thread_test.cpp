// The worker as a thread: how fast a posted command reaches the app, how promptly a stop ends
// it, and that unconsumed work does not make it spin. Runs under ThreadSanitizer in CI.
// Test thread plus the worker thread it starts.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "media/worker.h"
#include "media_fixture.h"
#include "platform/system.h"
#include "shared/media_state.h"

namespace carvox_test {
namespace {

namespace sim = carvox::sim;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class WorkerThreadTest : public MediaTest {
 protected:
  // The worker prepares its art folder under TMPDIR: give it one of the test's own.
  void SetUp() override {
    MediaTest::SetUp();
    char pattern[] = "/tmp/carvox-worker-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    temp_ = pattern;
    const char* saved = std::getenv("TMPDIR");
    saved_tmpdir_ = saved != nullptr ? saved : "";
    setenv("TMPDIR", temp_.c_str(), 1);
  }
  void Start() { worker_ = std::thread(carvox::RunMediaWorker); }
  // Stops the worker and returns how long the join took.
  Clock::duration Stop() {
    auto start = Clock::now();
    carvox::RequestStop();
    if (worker_.joinable()) worker_.join();
    return Clock::now() - start;
  }
  void TearDown() override {
    Stop();
    MediaTest::TearDown();
    if (saved_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", saved_tmpdir_.c_str(), 1);
    }
    std::filesystem::remove_all(temp_);
  }
  // Waits (bounded) until the worker has published a snapshot with a session in it.
  static bool AwaitFirstSnapshot() {
    auto deadline = Clock::now() + milliseconds(3000);
    while (Clock::now() < deadline) {
      if (carvox::ReadSnapshot().status != 0) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  std::thread worker_;
  std::string temp_;
  std::string saved_tmpdir_;
};

TEST_F(WorkerThreadTest, CommandPostedDuringTheWaitReachesTheAppWithinMilliseconds) {
  int app = OpenApp(u"Spotify.exe", false);
  Start();
  ASSERT_TRUE(AwaitFirstSnapshot());
  std::this_thread::sleep_for(milliseconds(150));  // well inside the 400 ms wait
  auto posted = Clock::now();
  carvox::PostPlay();
  while (sim::Requests().empty() && Clock::now() - posted < milliseconds(2000))
    std::this_thread::sleep_for(milliseconds(1));
  auto latency = Clock::now() - posted;
  ASSERT_EQ(RequestedCommands(), std::vector<std::string>{"play"});
  EXPECT_LT(latency, milliseconds(100));
  EXPECT_EQ(sim::PlaybackStatusOf(app), carvox::platform::kPlaybackPlaying);
}

TEST_F(WorkerThreadTest, StopDuringTheWaitEndsThreadPromptly) {
  OpenApp(u"Spotify.exe", false);
  Start();
  ASSERT_TRUE(AwaitFirstSnapshot());
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_LT(Stop(), milliseconds(150));
  EXPECT_EQ(sim::CallCount("System.LeaveWorkerApartment"), 1);
}

TEST_F(WorkerThreadTest, StopDuringANeverCompletingOperationEndsThreadPromptly) {
  OpenApp(u"Spotify.exe", false);
  sim::InjectFault("Session.TryGetMediaPropertiesAsync", {.kind = sim::FaultKind::kHang});
  Start();
  auto deadline = Clock::now() + milliseconds(2000);
  while (sim::CallCount("Session.TryGetMediaPropertiesAsync") == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  std::this_thread::sleep_for(milliseconds(50));  // the worker now waits on the operation
  EXPECT_LT(Stop(), milliseconds(250));
  EXPECT_EQ(sim::CallCount("System.LeaveWorkerApartment"), 1);
  EXPECT_EQ(carvox::ReadSnapshot().status, 0);  // nothing published for the cut cycle
}

TEST_F(WorkerThreadTest, UnconsumedWorkKeepsTheNormalPace) {
  struct PaceCase {
    const char* name;
    bool with_app;
    const char* failing_call;  // fails every cycle, or null
  };
  const PaceCase cases[] = {
      {"VolumeRequestWithoutSession", false, nullptr},
      {"CommandsWhileCyclesFail", true, "Manager.RequestAsync"},
  };
  for (const PaceCase& c : cases) {
    ResetModuleState();
    if (c.with_app) OpenApp(u"Spotify.exe", false);
    if (c.failing_call != nullptr) sim::InjectFault(c.failing_call, {});
    carvox::PostVolume(50);
    carvox::PostPlay();
    Start();
    std::this_thread::sleep_for(milliseconds(1000));
    int cycles = sim::CallCount(c.with_app ? "Manager.RequestAsync" : "Manager.GetSessions");
    Stop();
    // About three cycles in a second at the 400 ms pace; a spinning worker makes thousands.
    EXPECT_GE(cycles, 2) << c.name;
    EXPECT_LE(cycles, 5) << c.name;
  }
}

TEST_F(WorkerThreadTest, IdleCyclesStartAboutFourHundredMillisecondsApart) {
  OpenApp(u"Spotify.exe", false);
  Start();
  std::this_thread::sleep_for(milliseconds(1300));
  int cycles = sim::CallCount("Manager.GetSessions");
  EXPECT_GE(cycles, 3);
  EXPECT_LE(cycles, 5);
}

}  // namespace
}  // namespace carvox_test
