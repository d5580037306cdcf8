// One reading of /proc/PID/stat, for the bridge (whose a stream is) and for the tests and
// benchmarks that look at processes. Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace carvox::bridge {

struct ProcStat {
  pid_t pid = 0;
  std::string comm;  // the command name as the process set it: any bytes but NUL
  char state = 0;    // 'R', 'S', 'Z', ...
  pid_t parent = 0;
  uint64_t user_ticks = 0;    // utime, in clock ticks; 0 where the text stops before it
  uint64_t system_ticks = 0;  // stime
};

// The fields of the text "pid (comm) state ppid ...", or none when it is not that. A process
// names itself, spaces, parentheses and newlines included, so the name runs from the first '('
// to the last ')', and the fields start after that.
std::optional<ProcStat> ParseProcStat(std::string_view text);

// Reads proc_root/PID/stat whole (never by line: a name may hold a newline); none when the
// process is gone or the text is no stat. A test passes a proc folder of its own making.
std::optional<ProcStat> ReadProcStat(pid_t pid, const std::string& proc_root = "/proc");

}  // namespace carvox::bridge
