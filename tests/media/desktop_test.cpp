// The choice of desktop: the system's service where it answers; the bridge only where the
// service is missing and the bridge is allowed, started once, stopped with its owner, restarted
// by its back-off, its failures left once each for the host's log. Test thread.
#include "media/desktop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "media_fixture.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_real_desktop.h"
#include "proc_stat.h"
#include "shared/worker_log.h"
#include "support/program_folder.h"
#include "support/thrown_code.h"

namespace carvox_test {
namespace {

// This process's live children named carvox-bridge.
std::vector<pid_t> BridgeChildPids() {
  std::vector<pid_t> pids;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // Other processes end at any time: one gone between the listing and the read is none.
    const std::optional<carvox::bridge::ProcStat> stat = carvox::bridge::ReadProcStat(pid);
    if (stat && stat->comm == "carvox-bridge" && stat->parent == getpid() && stat->state != 'Z')
      pids.push_back(pid);
  }
  if (proc) closedir(proc);
  return pids;
}

int BridgeChildren() {
  return static_cast<int>(BridgeChildPids().size());
}

class DesktopChoiceTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    carvox::ClearWorkerLogLine();
  }
  void TearDown() override {
    carvox::sim::UseRealDesktop(false);
    carvox::ClearWorkerLogLine();
    MediaTest::TearDown();
  }
};

TEST_F(DesktopChoiceTest, TheSystemsServiceServesWhereItAnswers) {
  OpenApp(u"Spotify.exe", true);
  carvox::DesktopChoice choice;
  auto manager = carvox::RequestSessionManager(choice);
  EXPECT_EQ(manager->GetSessions()->Size(), 1u);
  EXPECT_FALSE(choice.bridge);
  EXPECT_EQ(BridgeChildren(), 0);
}

// Without the bridge allowed (Windows itself; Linux with the simulated desktop in place), a
// missing service stays missing and nothing is started.
TEST_F(DesktopChoiceTest, AMissingServiceStartsNothingWhereTheBridgeIsNotAllowed) {
  carvox::sim::InjectFault("Manager.RequestAsync", {carvox::sim::FaultKind::kFail,
                                                    carvox::platform::kErrorClassNotRegistered});
  carvox::DesktopChoice choice;
  EXPECT_EQ(ThrownCode([&] { carvox::RequestSessionManager(choice); }),
            carvox::platform::kErrorClassNotRegistered);
  EXPECT_FALSE(choice.bridge);
  EXPECT_FALSE(choice.service_missing);
  EXPECT_EQ(BridgeChildren(), 0);
}

// Where it is allowed, the bridge beside the module serves, once for many requests, and ends
// with the choice that owns it.
TEST_F(DesktopChoiceTest, TheBridgeServesWhereTheServiceIsMissingAndEndsWithItsOwner) {
  if (access((ProgramFolder() + "carvox-bridge").c_str(), X_OK) != 0)
    GTEST_SKIP() << "no carvox-bridge beside the test";
  carvox::sim::UseRealDesktop(true);
  {
    carvox::DesktopChoice choice;
    auto manager = carvox::RequestSessionManager(choice);
    ASSERT_TRUE(choice.bridge);
    EXPECT_TRUE(choice.service_missing);
    EXPECT_EQ(BridgeChildren(), 1);
    manager->GetSessions();  // answers, whatever the bus holds
    auto again = carvox::RequestSessionManager(choice);
    EXPECT_EQ(BridgeChildren(), 1);
    // The mixer follows the choice: the bridge's processes, the game's own process.
    EXPECT_EQ(carvox::DesktopProcessId(&choice), static_cast<uint32_t>(getpid()));
  }
  EXPECT_EQ(BridgeChildren(), 0);  // stopped and reaped with its owner
  EXPECT_EQ(carvox::DesktopProcessId(nullptr), carvox::platform::CurrentProcessId());
}

// --- The bridge's restarts ----------------------------------------------------------------

// A run of ends, each with how long the bridge had served (-1: its start failed), and the
// pause each must leave before the next start.
TEST(BridgeBackoff, RetriesAtOnceFirstThenBacksOffAndStartsAfreshAfterServingWell) {
  struct Case {
    const char* name;
    std::vector<int64_t> served_ms;
    std::vector<int64_t> pauses_ms;
  };
  const Case cases[] = {
      {"a failing start: once at once, then 10 s doubling to the cap",
       {-1, -1, -1, -1, -1, -1, -1, -1, -1},
       {0, 10000, 20000, 40000, 80000, 160000, 320000, 320000, 320000}},
      {"a bridge killed after serving well is back at once each time",
       {40000, 30000, 600000, 31000},
       {0, 0, 0, 0}},
      {"one that keeps ending soon after its start backs off",
       {5000, 5000, 29999, 5000},
       {0, 10000, 20000, 40000}},
      {"serving well after failures starts the count afresh",
       {-1, -1, -1, 45000, -1, -1},
       {0, 10000, 20000, 0, 10000, 20000}},
  };
  for (const Case& c : cases) {
    carvox::BridgeBackoff backoff;
    int64_t now = 1000000;
    for (size_t i = 0; i < c.served_ms.size(); ++i) {
      carvox::NoteBridgeEnd(backoff, now, c.served_ms[i]);
      EXPECT_EQ(backoff.next_start_ms - now, c.pauses_ms[i]) << c.name << ", end " << i;
      now = backoff.next_start_ms + c.served_ms[i] + 1;
    }
  }
}

// A bridge that cannot serve, made by the test in a folder of its own.
class BrokenBridgeTest : public DesktopChoiceTest {
 public:
  void SetUp() override {
    DesktopChoiceTest::SetUp();
    char pattern[] = "/tmp/carvox-broken-bridge-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    carvox::sim::UseRealDesktop(true);  // the service is missing and the bridge allowed
    carvox::sim::FreezeClock();         // the restarts follow the clock the test moves
  }
  void TearDown() override {
    std::remove(RunsFile().c_str());
    std::remove(Program().c_str());
    rmdir(folder_.c_str());
    DesktopChoiceTest::TearDown();
  }
  std::string Program() const { return folder_ + "/carvox-bridge"; }
  std::string RunsFile() const { return folder_ + "/runs"; }

  // The kinds of broken bridge: none, one that may not run, one that ends at once.
  void Write(const char* text, mode_t mode) const {
    std::ofstream(Program()) << text;
    ASSERT_EQ(chmod(Program().c_str(), mode), 0);
  }
  void WriteNotExecutable() const { Write("#!/bin/sh\nexit 0\n", 0644); }
  void WriteExitingAtOnce() const {
    Write(("#!/bin/sh\necho run >> '" + RunsFile() + "'\nexit 3\n").c_str(), 0755);
  }
  int Runs() const {
    std::ifstream runs(RunsFile());
    int count = 0;
    for (std::string line; std::getline(runs, line);) ++count;
    return count;
  }

  // One request at the clock's present reading; the code it throws (0: none).
  uint32_t Request(carvox::DesktopChoice& choice) const {
    return ThrownCode([&] { carvox::RequestSessionManager(choice); });
  }
  static void MoveClock(int64_t ms) {
    carvox::sim::SetClockOffsetMs(carvox::sim::ClockOffsetMs() + ms);
  }
  static std::string TakeLine() {
    char line[carvox::kWorkerLogLineSize];
    return carvox::TakeWorkerLogLine(line) ? std::string(line) : std::string();
  }

  std::string folder_;
};

TEST_F(BrokenBridgeTest, EachReasonReachesTheLogOnceWithWhatToDo) {
  struct Case {
    const char* name;
    void (BrokenBridgeTest::*make)() const;
    const char* line;
  };
  const Case cases[] = {
      {"missing", nullptr,
       "carvox: the Linux bridge could not start (there is no carvox-bridge beside "
       "Carvox.asi); run ./carvox-bridge --check in the game's folder"},
      {"not executable", &BrokenBridgeTest::WriteNotExecutable,
       "carvox: the Linux bridge could not start (carvox-bridge may not be run, or answered "
       "with a wrong token); run ./carvox-bridge --check in the game's folder"},
      {"exits at once", &BrokenBridgeTest::WriteExitingAtOnce,
       "carvox: the Linux bridge could not start (it exited before it connected, as it does "
       "when a library is missing or the system's glibc is too old); run ./carvox-bridge "
       "--check in the game's folder"},
  };
  for (const Case& c : cases) {
    std::remove(Program().c_str());
    if (c.make != nullptr) (this->*c.make)();
    carvox::DesktopChoice choice;
    choice.program = Program();
    // The first start, its retry at once, and one after the back-off's pause: one line.
    EXPECT_EQ(Request(choice), carvox::platform::kErrorClassNotRegistered) << c.name;
    EXPECT_EQ(TakeLine(), c.line) << c.name;
    EXPECT_EQ(Request(choice), carvox::platform::kErrorClassNotRegistered) << c.name;
    MoveClock(carvox::kBridgeRetryMs);
    EXPECT_EQ(Request(choice), carvox::platform::kErrorClassNotRegistered) << c.name;
    EXPECT_EQ(TakeLine(), "") << c.name << ": a reason is logged once, not every retry";
    EXPECT_FALSE(choice.bridge) << c.name;
  }
}

// The same reason again after another one is news again.
TEST_F(BrokenBridgeTest, AnotherReasonIsLoggedAndTheFirstAgainAfterIt) {
  carvox::DesktopChoice choice;
  choice.program = Program();
  EXPECT_EQ(Request(choice), carvox::platform::kErrorClassNotRegistered);
  EXPECT_NE(TakeLine().find("no carvox-bridge beside"), std::string::npos);
  WriteExitingAtOnce();
  EXPECT_EQ(Request(choice), carvox::platform::kErrorClassNotRegistered);
  EXPECT_NE(TakeLine().find("exited before it connected"), std::string::npos);
  std::remove(Program().c_str());
  MoveClock(carvox::kBridgeRetryMs);
  EXPECT_EQ(Request(choice), carvox::platform::kErrorClassNotRegistered);
  EXPECT_NE(TakeLine().find("no carvox-bridge beside"), std::string::npos);
}

// Starts happen when the back-off allows, not a cycle earlier, counted by the bridge's runs.
TEST_F(BrokenBridgeTest, AFailedStartIsTriedAgainAtOnceThenAfterTheBackOff) {
  WriteExitingAtOnce();
  carvox::DesktopChoice choice;
  choice.program = Program();
  const struct {
    int64_t move_ms;
    int runs;
  } steps[] = {
      {0, 1},      // the first start
      {0, 2},      // its retry, at the next request
      {0, 2},      // then the back-off: 10 s
      {9999, 2},   //
      {1, 3},      // 10 s after the retry
      {19999, 3},  // then 20 s
      {1, 4},
  };
  int step = 0;
  for (const auto& s : steps) {
    MoveClock(s.move_ms);
    EXPECT_EQ(Request(choice), carvox::platform::kErrorClassNotRegistered) << "step " << step;
    EXPECT_EQ(Runs(), s.runs) << "step " << step;
    ++step;
  }
}

// A real bridge killed after serving 30 s is back at the very next request, each time; killed
// soon after its start, it waits out the back-off.
TEST_F(BrokenBridgeTest, AKilledBridgeThatServedWellIsBackAtOnce) {
  const std::string real = ProgramFolder() + "carvox-bridge";
  if (access(real.c_str(), X_OK) != 0) GTEST_SKIP() << "no carvox-bridge beside the test";
  carvox::DesktopChoice choice;
  choice.program = real;
  ASSERT_EQ(Request(choice), 0u);
  const auto kill_and_wait = [&] {
    const std::vector<pid_t> pids = BridgeChildPids();
    ASSERT_EQ(pids.size(), 1u);
    kill(pids[0], SIGKILL);
    for (int i = 0; i < 1000 && choice.bridge->Connected(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(choice.bridge->Connected());
  };
  for (int kill_count = 0; kill_count < 3; ++kill_count) {
    MoveClock(carvox::kBridgeServedResetMs);
    kill_and_wait();
    EXPECT_EQ(Request(choice), 0u) << "kill " << kill_count;
    EXPECT_EQ(BridgeChildren(), 1) << "kill " << kill_count;
    EXPECT_EQ(TakeLine(),
              "carvox: the Linux bridge stopped (its connection ended); run ./carvox-bridge "
              "--check in the game's folder")
        << "kill " << kill_count;
  }
  MoveClock(carvox::kBridgeServedResetMs - 1);
  kill_and_wait();
  EXPECT_EQ(Request(choice), carvox::platform::kErrorClassNotRegistered);
  EXPECT_EQ(BridgeChildren(), 0);
  MoveClock(carvox::kBridgeRetryMs);
  EXPECT_EQ(Request(choice), 0u);
  EXPECT_EQ(BridgeChildren(), 1);
}

}  // namespace
}  // namespace carvox_test
