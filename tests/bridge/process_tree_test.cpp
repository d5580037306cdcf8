// The process chain a stream's owner is looked for in: the stream's process and everything
// above it (a browser's audio comes from a child), never a sibling or a child.
#include "process_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace carvox::bridge {
namespace {

TEST(ProcessTree, TakesTheProcessAndItsAncestorsOnly) {
  const std::filesystem::path proc =
      std::filesystem::temp_directory_path() / ("carvox-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(proc);
  // 1 -> 10 (browser) -> 11, 12 -> 13; 1 -> 20 (another app) -> 21; 30 -> 31 -> 30 (a loop
  // that pid reuse between two reads could show).
  const std::pair<int, int> processes[] = {{1, 0},  {10, 1},  {11, 10}, {12, 10}, {13, 12},
                                           {20, 1}, {21, 20}, {30, 31}, {31, 30}};
  for (auto [pid, parent] : processes) {
    std::filesystem::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "stat")
        << pid << " (p " << pid << ") S " << parent << " 0 0 0\n";
  }
  using Chain = std::vector<pid_t>;
  EXPECT_EQ(ProcessAndAncestors(13, proc.string()), (Chain{13, 12, 10, 1}));
  EXPECT_EQ(ProcessAndAncestors(11, proc.string()), (Chain{11, 10, 1}));
  EXPECT_EQ(ProcessAndAncestors(21, proc.string()), (Chain{21, 20, 1}));
  EXPECT_EQ(ProcessAndAncestors(1, proc.string()), (Chain{1}));
  EXPECT_EQ(ProcessAndAncestors(30, proc.string()), (Chain{30, 31}));
  EXPECT_TRUE(ProcessAndAncestors(99, proc.string()).empty());
  EXPECT_TRUE(ProcessAndAncestors(0, proc.string()).empty());
  std::filesystem::remove_all(proc);
}

TEST(ProcessTree, AChildOfThisProcessHasItAsAncestorInTheRealProc) {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const std::vector<pid_t> chain = ProcessAndAncestors(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_GE(chain.size(), 3u);
  EXPECT_EQ(chain[0], child);
  EXPECT_EQ(chain[1], getpid());
  EXPECT_EQ(chain[2], getppid());
}

}  // namespace
}  // namespace carvox::bridge
