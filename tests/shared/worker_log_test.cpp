// The worker's line for the host's log: taken once, the newest one, whole, and cut to its
// buffer. Test thread, and a publishing thread where the race is the point.
#include "shared/worker_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace carvox {
namespace {

class WorkerLogTest : public ::testing::Test {
 protected:
  void SetUp() override { ClearWorkerLogLine(); }
  void TearDown() override { ClearWorkerLogLine(); }
  static std::string Take() {
    char out[kWorkerLogLineSize];
    std::memset(out, 'x', sizeof out);
    return TakeWorkerLogLine(out) ? std::string(out) : std::string("<none>");
  }
};

TEST_F(WorkerLogTest, ALineIsTakenOnceAndANewerOneReplacesAnUntakenOne) {
  EXPECT_EQ(Take(), "<none>");
  PublishWorkerLogLine("carvox: one");
  EXPECT_EQ(Take(), "carvox: one");
  EXPECT_EQ(Take(), "<none>");
  PublishWorkerLogLine("carvox: two");
  PublishWorkerLogLine("carvox: three");
  EXPECT_EQ(Take(), "carvox: three");
  EXPECT_EQ(Take(), "<none>");
  PublishWorkerLogLine("carvox: four");
  ClearWorkerLogLine();
  EXPECT_EQ(Take(), "<none>");
}

TEST_F(WorkerLogTest, ALongLineIsCutToTheBufferAndTerminated) {
  const std::string long_line(kWorkerLogLineSize * 2, 'a');
  PublishWorkerLogLine(long_line.c_str());
  EXPECT_EQ(Take(), long_line.substr(0, kWorkerLogLineSize - 1));
  PublishWorkerLogLine(nullptr);
  EXPECT_EQ(Take(), "");
}

// The game thread's takes beside a worker that keeps publishing: every line taken is one the
// worker published, whole, never half of one and half of the next, and the last one published
// is taken at the end.
TEST_F(WorkerLogTest, TakesBesideAPublishingWorkerSeeWholeLines) {
  constexpr int kLines = 20000;
  const auto line_of = [](int i) {
    const char c = static_cast<char>('a' + i % 26);
    return std::string(40 + i % 200, c);
  };
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < kLines; ++i) PublishWorkerLogLine(line_of(i).c_str());
    done = true;
  });
  int taken = 0;
  bool torn = false;
  std::string last;
  char out[kWorkerLogLineSize];
  for (;;) {
    // Read before the take: once the worker is done, a take that finds nothing is the end.
    const bool finished = done.load();
    if (TakeWorkerLogLine(out)) {
      const std::string line = out;
      ++taken;
      last = line;
      if (line.size() < 40 || line.find_first_not_of(line[0]) != std::string::npos) torn = true;
    } else if (finished) {
      break;
    }
  }
  worker.join();
  EXPECT_FALSE(torn);
  EXPECT_GT(taken, 0);
  EXPECT_EQ(last, line_of(kLines - 1));
}

}  // namespace
}  // namespace carvox
