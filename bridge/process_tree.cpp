// The process tree from /proc. The loop's thread.
#include "process_tree.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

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

std::set<pid_t> ProcessAndDescendants(pid_t root, const std::string& proc_root) {
  std::multimap<pid_t, pid_t> children;
  bool root_seen = false;
  if (DIR* dir = opendir(proc_root.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      std::ifstream in(proc_root + "/" + entry->d_name + "/stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;  // it ended meanwhile
      if (pid == root) root_seen = true;
      const pid_t parent = ParentFromStat(stat);
      if (parent > 0) children.emplace(parent, static_cast<pid_t>(pid));
    }
    closedir(dir);
  }
  std::set<pid_t> tree;
  if (!root_seen) return tree;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    const pid_t pid = pending.back();
    pending.pop_back();
    if (!tree.insert(pid).second) continue;  // a cycle in a racing listing
    auto [first, last] = children.equal_range(pid);
    for (auto it = first; it != last; ++it) pending.push_back(it->second);
  }
  return tree;
}

}  // namespace carvox::bridge
