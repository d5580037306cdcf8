// The choice of desktop: the system's service where it answers; the bridge only where the
// service is missing and the bridge is allowed, started once, stopped with its owner.
// Test thread.
#include "media/desktop.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "media_fixture.h"
#include "platform/bridge/bridge_client.h"
#include "platform/sim/sim_real_desktop.h"
#include "proc_stat.h"
#include "support/program_folder.h"
#include "support/thrown_code.h"

namespace carvox_test {
namespace {

// This process's live children named carvox-bridge.
int BridgeChildren() {
  int count = 0;
  DIR* proc = opendir("/proc");
  while (dirent* entry = proc ? readdir(proc) : nullptr) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    // Other processes end at any time: one gone between the listing and the read is none.
    const std::optional<carvox::bridge::ProcStat> stat = carvox::bridge::ReadProcStat(pid);
    if (stat && stat->comm == "carvox-bridge" && stat->parent == getpid() && stat->state != 'Z')
      ++count;
  }
  if (proc) closedir(proc);
  return count;
}

class DesktopChoiceTest : public MediaTest {
 protected:
  void TearDown() override {
    carvox::sim::UseRealDesktop(false);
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
    EXPECT_EQ(carvox::DesktopProcessId(), static_cast<uint32_t>(getpid()));
  }
  EXPECT_EQ(BridgeChildren(), 0);  // stopped and reaped with its owner
  EXPECT_EQ(carvox::DesktopProcessId(), carvox::platform::CurrentProcessId());
}

}  // namespace
}  // namespace carvox_test
