// The process tree a player's streams are looked for in: the player and everything below it
// (a browser's audio comes from a child), never a sibling or a parent.
#include "process_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace carvox::bridge {
namespace {

TEST(ProcessTree, ParentComesAfterTheLastParenthesis) {
  struct Case {
    const char* stat;
    pid_t parent;
  };
  const Case cases[] = {
      {"1234 (mpv) S 1000 1234 1234 0 -1", 1000},
      {"77 (Web Content) S 70 70 70 0 -1", 70},
      {"78 (a) b) (c) R 71 78 78 0", 71},  // a command name may hold ") "
      {"79 () S 1 79", 1},
      {"80 (cut", -1},
      {"81 (x) S", -1},
      {"", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParentFromStat(c.stat), c.parent) << c.stat;
}

TEST(ProcessTree, TakesTheRootAndAllItsDescendantsOnly) {
  const std::filesystem::path proc =
      std::filesystem::temp_directory_path() / ("carvox-proc-" + std::to_string(getpid()));
  std::filesystem::create_directories(proc);
  // 1 -> 10 (browser) -> 11, 12 -> 13; 1 -> 20 (another app); 10's parent is 1.
  const std::pair<int, int> processes[] = {{1, 0},   {10, 1}, {11, 10}, {12, 10},
                                           {13, 12}, {20, 1}, {21, 20}};
  for (auto [pid, parent] : processes) {
    std::filesystem::create_directories(proc / std::to_string(pid));
    std::ofstream(proc / std::to_string(pid) / "stat")
        << pid << " (p " << pid << ") S " << parent << " 0 0 0\n";
  }
  std::filesystem::create_directories(proc / "self");  // not a number: skipped
  EXPECT_EQ(ProcessAndDescendants(10, proc.string()), (std::set<pid_t>{10, 11, 12, 13}));
  EXPECT_EQ(ProcessAndDescendants(13, proc.string()), (std::set<pid_t>{13}));
  EXPECT_EQ(ProcessAndDescendants(20, proc.string()), (std::set<pid_t>{20, 21}));
  EXPECT_TRUE(ProcessAndDescendants(99, proc.string()).empty());
  std::filesystem::remove_all(proc);
}

TEST(ProcessTree, FindsAChildOfThisProcessInTheRealProc) {
  const pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  const std::set<pid_t> tree = ProcessAndDescendants(getpid());
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  EXPECT_TRUE(tree.count(getpid()));
  EXPECT_TRUE(tree.count(child));
  EXPECT_FALSE(tree.count(getppid()));
}

}  // namespace
}  // namespace carvox::bridge
