// The one reading of /proc/PID/stat: a process names itself, so its name may hold anything
// but NUL, and the fields must still be read from after the name. Test thread.
#include "proc_stat.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace carvox::bridge {
namespace {

TEST(ProcStat, ReadsTheFieldsAfterTheLastParenthesisWhateverTheNameHolds) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> comm;  // none: the text is refused
    pid_t parent;
    char state;
  };
  const Case cases[] = {
      {"plain", "1234 (mpv) S 1000 1234 1234 0 -1", "mpv", 1000, 'S'},
      {"spaces", "77 (Web Content) S 70 70 70 0 -1", "Web Content", 70, 'S'},
      {"parentheses", "78 (a) b) (c) R 71 78 78 0", "a) b) (c", 71, 'R'},
      {"empty name", "79 () S 1 79", "", 1, 'S'},
      {"only a parenthesis", "82 ()) Z 3 0", ")", 3, 'Z'},
      {"fields faked in the name", "83 (x) S 1 1 1) S 500 83 83", "x) S 1 1 1", 500, 'S'},
      {"a newline in the name", "84 (evil\n) S 1\n) S 600 84 84\n", "evil\n) S 1\n", 600, 'S'},
      {"an open parenthesis in the name", "85 (a (b) S 9 85", "a (b", 9, 'S'},
      {"the first process", "1 (init) S 0 1 1 0 -1", "init", 0, 'S'},
      {"cut in the name", "80 (cut", std::nullopt, 0, 0},
      {"no parent", "81 (x) S", std::nullopt, 0, 0},
      {"parent not a number", "86 (x) S abc 1", std::nullopt, 0, 0},
      {"negative parent", "87 (x) S -5 1", std::nullopt, 0, 0},
      {"parent past pid_t", "88 (x) S 99999999999999999999 1", std::nullopt, 0, 0},
      {"no pid", "(x) S 1 1", std::nullopt, 0, 0},
      {"pid not a number", "8x (x) S 1 1", std::nullopt, 0, 0},
      {"no state", "89 (x)  1 2", std::nullopt, 0, 0},
      {"empty", "", std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ProcStat> stat = ParseProcStat(c.text);
    ASSERT_EQ(stat.has_value(), c.comm.has_value()) << c.name;
    if (!stat) continue;
    EXPECT_EQ(stat->comm, *c.comm) << c.name;
    EXPECT_EQ(stat->parent, c.parent) << c.name;
    EXPECT_EQ(stat->state, c.state) << c.name;
  }
}

TEST(ProcStat, TakesTheCpuTicksFromFieldsFourteenAndFifteen) {
  const std::optional<ProcStat> stat =
      ParseProcStat("42 (a b) S 1 42 42 0 -1 4194560 120 0 0 0 731 295 0 0 20 0 1 0");
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, 42);
  EXPECT_EQ(stat->user_ticks, 731u);
  EXPECT_EQ(stat->system_ticks, 295u);
  // A shorter text still gives its parent, with no ticks.
  const std::optional<ProcStat> short_stat = ParseProcStat("43 (a) S 1 0 0 0");
  ASSERT_TRUE(short_stat);
  EXPECT_EQ(short_stat->parent, 1);
  EXPECT_EQ(short_stat->user_ticks, 0u);
}

// A file read by line would end inside this name and find the faked parent, 1.
TEST(ProcStat, ReadsTheFileWholeAndOnlyForItsOwnPid) {
  namespace fs = std::filesystem;
  const fs::path proc = fs::temp_directory_path() / ("carvox-procstat-" + std::to_string(getpid()));
  fs::create_directories(proc / "50");
  fs::create_directories(proc / "51");
  std::ofstream(proc / "50" / "stat") << "50 (x) S 1\n) S 700 50 50 0 -1\n";
  std::ofstream(proc / "51" / "stat") << "52 (other) S 1 51 51\n";  // not pid 51's
  const std::optional<ProcStat> stat = ReadProcStat(50, proc.string());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, 700);
  EXPECT_EQ(stat->comm, "x) S 1\n");
  EXPECT_FALSE(ReadProcStat(51, proc.string()));
  EXPECT_FALSE(ReadProcStat(53, proc.string()));
  fs::remove_all(proc);
}

// The kernel's own text for a process that named itself to fool a reader.
TEST(ProcStat, ReadsARealProcessWithAHostileName) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_NAME, "a) Z 1 (\n) S 1", 0, 0, 0);
    const char one = 1;
    [[maybe_unused]] ssize_t n = write(ready[1], &one, 1);
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  close(ready[1]);
  char byte = 0;
  const bool named = read(ready[0], &byte, 1) == 1;  // ends at once should the child die
  close(ready[0]);
  const std::optional<ProcStat> stat = ReadProcStat(child);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(named);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->pid, child);
  EXPECT_EQ(stat->comm, "a) Z 1 (\n) S 1");  // 14 bytes, within the kernel's 15: all kept
  EXPECT_EQ(stat->parent, getpid());
  EXPECT_NE(stat->state, 'Z');
}

TEST(ProcStat, ThisProcessIsReadAsTheKernelHasIt) {
  const std::optional<ProcStat> stat = ReadProcStat(getpid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent, getppid());
  EXPECT_EQ(stat->state, 'R');  // it is running this very read
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(stat->comm, name);
}

}  // namespace
}  // namespace carvox::bridge
