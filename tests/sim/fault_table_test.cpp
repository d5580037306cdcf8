// The stand-ins' fault table: the one list of call names against the calls the stand-ins
// really check and against the list in docs/kerosene-sim.md, and the slow fault's effect on
// an asynchronous and a synchronous call. Test thread, with the desktop's completion thread.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "platform/media_sessions.h"
#include "platform/platform_error.h"
#include "platform/sim/sim_calls.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "platform/system.h"

namespace {

namespace fs = std::filesystem;
namespace sim = carvox::sim;
using carvox::platform::AsyncStatus;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::set<std::string> Table() {
  std::set<std::string> names;
  for (std::string_view name : sim::kCallNames) names.emplace(name);
  return names;
}

// Every literal name that a stand-in hands to the fault table, in every source of the
// stand-ins: a call added there without a table entry would be refused by every scenario.
TEST(FaultTable, ListsExactlyTheCallsTheStandInsCheck) {
  const std::regex checked(
      R"re((?:ThrowIfFault|TakeFailure|TakeFault|Faulted|NoteCall|Request|Subscribe|Unsubscribe)\(\s*"([A-Za-z]+\.[A-Za-z0-9]+)")re");
  std::set<std::string> used;
  for (const auto& entry :
       fs::directory_iterator(fs::path(CARVOX_SOURCE_DIR) / "src/platform/sim")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string text = ReadAll(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), checked), end; it != end; ++it) {
      used.insert((*it)[1]);
    }
  }
  ASSERT_GT(used.size(), 30u) << "the scan found too few calls to be reading the stand-ins";
  EXPECT_EQ(used, Table());
  EXPECT_EQ(Table().size(), std::size(sim::kCallNames)) << "a name is listed twice";
}

TEST(FaultTable, TheDocsListTheSameNames) {
  const std::string docs = ReadAll(fs::path(CARVOX_SOURCE_DIR) / "docs/kerosene-sim.md");
  const size_t start = docs.find("### Stand-in calls");
  ASSERT_NE(start, std::string::npos) << "docs/kerosene-sim.md has no list of the call names";
  const size_t end = docs.find("\n#", start + 1);
  const std::string section = docs.substr(start, end == std::string::npos ? end : end - start);
  const std::regex quoted(R"re(`([A-Za-z]+\.[A-Za-z0-9]+)`)re");
  std::set<std::string> listed;
  for (std::sregex_iterator it(section.begin(), section.end(), quoted), stop; it != stop; ++it) {
    listed.insert((*it)[1]);
  }
  EXPECT_EQ(listed, Table());
}

TEST(FaultTable, KnowsItsNamesAndNothingElse) {
  EXPECT_TRUE(sim::IsCallName("Session.TryPlayAsync"));
  EXPECT_TRUE(sim::IsCallName("System.QueryProcessImagePath"));
  for (const char* name :
       {"", "NoSuchCall", "Session.TryPlay", "session.tryplayasync", "Session.TryPlayAsync "}) {
    EXPECT_FALSE(sim::IsCallName(name)) << '"' << name << '"';
  }
}

class SlowFault : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ResetDesktop();
    app_ = sim::AddMediaApp(u"Spotify.exe", {});
    sim::SetCurrentSession(app_);
  }
  void TearDown() override { sim::ResetDesktop(); }

  carvox::platform::MediaSessionPtr Session() {
    auto manager_op = carvox::platform::RequestSessionManagerAsync();
    WaitFor(*manager_op);
    manager_ = manager_op->GetResults();
    return manager_->GetCurrentSession();
  }

  // Bounded so that a stand-in that never completes fails the test instead of hanging it.
  template <class T>
  static bool WaitFor(carvox::platform::AsyncOperation<T>& op) {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    op.OnCompleted([&] {
      std::lock_guard guard(lock);
      finished = true;
      done.notify_all();
    });
    std::unique_lock guard(lock);
    return done.wait_for(guard, std::chrono::seconds(30), [&] { return finished; });
  }

  int app_ = -1;
  carvox::platform::SessionManagerPtr manager_;
};

// Slow is not a failure: the request reaches the app at once and its answer comes late, with
// the result. A delay far beyond any scheduling hiccup keeps "not yet" from being luck.
TEST_F(SlowFault, AnAsynchronousCallAnswersLateWithItsResult) {
  auto session = Session();
  ASSERT_NE(session, nullptr);
  sim::InjectFault("Session.TryPlayAsync", {.kind = sim::FaultKind::kSlow, .delay_ms = 60000});
  auto slow = session->TryPlayAsync();
  EXPECT_EQ(slow->Status(), AsyncStatus::kStarted);
  EXPECT_EQ(sim::PlaybackStatusOf(app_), carvox::platform::kPlaybackPlaying);
  slow->Cancel();

  sim::InjectFault("Session.TryPauseAsync",
                   {.kind = sim::FaultKind::kSlow, .times = 1, .delay_ms = 30});
  auto late = session->TryPauseAsync();
  ASSERT_TRUE(WaitFor(*late));
  EXPECT_EQ(late->Status(), AsyncStatus::kCompleted);
  EXPECT_TRUE(late->GetResults());
  // "times 1": the next call is neither slow nor failed.
  auto next = session->TryPauseAsync();
  ASSERT_TRUE(WaitFor(*next));
  EXPECT_EQ(next->Status(), AsyncStatus::kCompleted);
}

TEST_F(SlowFault, ASynchronousCallStillSucceeds) {
  auto session = Session();
  ASSERT_NE(session, nullptr);
  sim::InjectFault("Session.SourceAppUserModelId",
                   {.kind = sim::FaultKind::kSlow, .times = 1, .delay_ms = 1});
  EXPECT_EQ(session->SourceAppUserModelId(), u"Spotify.exe");
  sim::InjectFault("System.EnterWorkerApartment",
                   {.kind = sim::FaultKind::kSlow, .times = 1, .delay_ms = 1});
  EXPECT_EQ(carvox::platform::EnterWorkerApartment(), 0u);
  carvox::platform::LeaveWorkerApartment();
}

}  // namespace
