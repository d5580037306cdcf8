// The process chain from /proc. The loop's thread.
#include "process_tree.h"

#include <algorithm>

#include "proc_stat.h"

namespace carvox::bridge {

std::vector<pid_t> ProcessAndAncestors(pid_t pid, const std::string& proc_root) {
  std::vector<pid_t> chain;
  // The bound also ends a loop that a racing pid reuse could make.
  while (pid > 0 && chain.size() < 64 &&
         std::find(chain.begin(), chain.end(), pid) == chain.end()) {
    const std::optional<ProcStat> stat = ReadProcStat(pid, proc_root);
    if (!stat) break;  // it ended meanwhile
    chain.push_back(pid);
    pid = stat->parent;
  }
  return chain;
}

}  // namespace carvox::bridge
