// The process chain from /proc. The loop's thread.
#include "process_tree.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace carvox::bridge {

pid_t ParentFromStat(const std::string& stat) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string state;
  long parent = -1;
  if (!(fields >> state >> parent) || parent < 0) return -1;
  return static_cast<pid_t>(parent);
}

std::vector<pid_t> ProcessAndAncestors(pid_t pid, const std::string& proc_root) {
  std::vector<pid_t> chain;
  // The bound also ends a loop that a racing pid reuse could make.
  while (pid > 0 && chain.size() < 64 &&
         std::find(chain.begin(), chain.end(), pid) == chain.end()) {
    std::ifstream in(proc_root + "/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) break;  // it ended meanwhile
    chain.push_back(pid);
    pid = ParentFromStat(stat);
  }
  return chain;
}

}  // namespace carvox::bridge
