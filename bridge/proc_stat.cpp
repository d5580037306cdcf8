// Reading /proc/PID/stat. Any thread.
#include "proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace carvox::bridge {
namespace {

// The number at the front of `text` (after one space), moving past it; false when none.
template <class T>
bool TakeNumber(std::string_view& text, T& value) {
  if (text.empty() || text.front() != ' ') return false;
  text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  const size_t open = text.find(" (");
  const size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open + 1)
    return std::nullopt;
  ProcStat stat;
  const std::string_view pid = text.substr(0, open);
  const auto [pid_end, pid_error] = std::from_chars(pid.data(), pid.data() + pid.size(), stat.pid);
  if (pid_error != std::errc() || pid_end != pid.data() + pid.size() || stat.pid <= 0)
    return std::nullopt;
  stat.comm = std::string(text.substr(open + 2, close - open - 2));
  std::string_view rest = text.substr(close + 1);
  if (rest.size() < 2 || rest[0] != ' ' || rest[1] == ' ') return std::nullopt;
  stat.state = rest[1];
  rest.remove_prefix(2);
  if (!TakeNumber(rest, stat.parent) || stat.parent < 0) return std::nullopt;
  // utime and stime are fields 14 and 15; fields 5 to 13 come first.
  int64_t skipped = 0;
  for (int field = 5; field <= 13; ++field)
    if (!TakeNumber(rest, skipped)) return stat;
  if (TakeNumber(rest, stat.user_ticks)) TakeNumber(rest, stat.system_ticks);
  return stat;
}

std::optional<ProcStat> ReadProcStat(pid_t pid, const std::string& proc_root) {
  const std::string path = proc_root + "/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;  // it ended meanwhile
  // The kernel's text is a few hundred bytes; a longer one is no stat.
  char buffer[4096];
  size_t got = 0;
  while (got < sizeof buffer) {
    const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got == sizeof buffer) return std::nullopt;
  std::optional<ProcStat> stat = ParseProcStat(std::string_view(buffer, got));
  if (stat && stat->pid != pid) return std::nullopt;
  return stat;
}

}  // namespace carvox::bridge
