// The worker as a thread: a posted command reaches the app, a stop ends it without publishing
// the cut cycle, posts end the wait and unconsumed work does not make it spin. Runs under
// ThreadSanitizer in CI.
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
    auto deadline = Clock::now() + milliseconds(10000);
    while (Clock::now() < deadline) {
      if (carvox::ReadSnapshot().status != carvox::SnapshotStatus::kNone) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  std::thread worker_;
  std::string temp_;
  std::string saved_tmpdir_;
};

// Waits, with a bound, until the named call was made at least `times` times.
bool CallsReach(const char* call, int times) {
  for (int i = 0; i < 2000 && sim::CallCount(call) < times; ++i)
    std::this_thread::sleep_for(milliseconds(5));
  return sim::CallCount(call) >= times;
}

// How fast a command arrives and how promptly a stop ends the worker are measured in
// bench/media; here only what arrives and what is published.
TEST_F(WorkerThreadTest, CommandPostedDuringTheWaitReachesTheApp) {
  int app = OpenApp(u"Spotify.exe", false);
  Start();
  ASSERT_TRUE(AwaitFirstSnapshot());
  carvox::PostPlay();
  for (int i = 0; i < 2000 && sim::Requests().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(RequestedCommands(), std::vector<std::string>{"play"});
  EXPECT_EQ(sim::PlaybackStatusOf(app), carvox::platform::kPlaybackPlaying);
}

TEST_F(WorkerThreadTest, StopDuringTheWaitEndsTheThreadAndLeavesTheApartment) {
  OpenApp(u"Spotify.exe", false);
  Start();
  ASSERT_TRUE(AwaitFirstSnapshot());
  Stop();
  EXPECT_EQ(sim::CallCount("System.LeaveWorkerApartment"), 1);
}

TEST_F(WorkerThreadTest, CycleCutShortByAStopPublishesNothing) {
  OpenApp(u"Spotify.exe", false);
  // Only a taken Play asks for it, so the worker publishes normally until the test posts one.
  sim::InjectFault("Session.TryPlayAsync", {.kind = sim::FaultKind::kHang});
  Start();
  ASSERT_TRUE(AwaitFirstSnapshot());
  ASSERT_EQ(carvox::ReadSnapshot().status, carvox::SnapshotStatus::kPaused);
  carvox::PostPlay();
  ASSERT_TRUE(CallsReach("Session.TryPlayAsync", 1));  // the worker now waits on the request
  Stop();
  EXPECT_EQ(sim::CallCount("System.LeaveWorkerApartment"), 1);
  // Still a snapshot of the paused app from before the cut cycle, not the empty one.
  const carvox::MediaSnapshot after = carvox::ReadSnapshot();
  EXPECT_EQ(after.status, carvox::SnapshotStatus::kPaused);
  EXPECT_STREQ(after.headline, "Band - Song");
}

// Every kind of post ends the wait between cycles, whether it came before the wait began or
// during it; a post that did not would leave the wait to run its whole minute and say so.
TEST_F(WorkerThreadTest, EveryPostEndsTheWaitBetweenCycles) {
  constexpr uint32_t kMinute = 60000;
  struct PostCase {
    const char* name;
    void (*post)();
  };
  const PostCase cases[] = {
      {"Play", carvox::PostPlay},
      {"Pause", carvox::PostPause},
      {"Next", carvox::PostNext},
      {"Previous", carvox::PostPrevious},
      {"Volume", [] { carvox::PostVolume(30); }},
      {"Stop", carvox::RequestStop},
  };
  for (const PostCase& c : cases) {
    ResetModuleState();
    carvox::WorkerState state;
    c.post();
    EXPECT_TRUE(carvox::WaitBetweenCycles(state, kMinute)) << c.name << " posted before the wait";
    ResetModuleState();
    std::thread poster([&] { c.post(); });
    EXPECT_TRUE(carvox::WaitBetweenCycles(state, kMinute)) << c.name << " posted during the wait";
    poster.join();
  }
}

// Work that a cycle could not consume stays pending, yet the wait after the cycle that follows
// the post runs its full pace instead of returning at once, cycle after cycle.
TEST_F(WorkerThreadTest, UnconsumedWorkDoesNotCutTheWaitShortAgain) {
  struct PaceCase {
    const char* name;
    bool with_app;
    const char* failing_call;  // fails every cycle, or null
  };
  const PaceCase cases[] = {
      {"VolumeRequestWithoutSession", false, nullptr},
      {"CommandsWhileCyclesFail", true, "Manager.RequestAsync"},
  };
  constexpr uint32_t kShortPaceMs = 30;
  for (const PaceCase& c : cases) {
    ResetModuleState();
    if (c.with_app) OpenApp(u"Spotify.exe", false);
    if (c.failing_call != nullptr) sim::InjectFault(c.failing_call, {});
    carvox::PostVolume(50);
    carvox::PostPlay();
    carvox::WorkerState state;
    ASSERT_TRUE(carvox::RunCycle(state)) << c.name;
    EXPECT_TRUE(carvox::WaitBetweenCycles(state, kShortPaceMs))
        << c.name << ": the post's own wake";
    for (int cycle = 0; cycle < 3; ++cycle) {
      ASSERT_TRUE(carvox::RunCycle(state)) << c.name;
      ASSERT_TRUE(carvox::WorkPending()) << c.name;
      EXPECT_FALSE(carvox::WaitBetweenCycles(state, kShortPaceMs)) << c.name << " cycle " << cycle;
    }
  }
}

TEST_F(WorkerThreadTest, IdleWaitLastsThePace) {
  // A lower bound only: a loaded machine can make the wait longer, never shorter.
  carvox::WorkerState state;
  const auto start = Clock::now();
  EXPECT_FALSE(carvox::WaitBetweenCycles(state));
  EXPECT_GE(Clock::now() - start, milliseconds(carvox::kCyclePaceMs));
}

}  // namespace
}  // namespace carvox_test
