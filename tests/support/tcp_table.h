// The kernel's TCP tables (/proc/.../net/tcp and tcp6) and the sockets a process holds. The
// kernel writes a table a page per read and finds its place again by position, so while other
// sockets come and go (tests in parallel) one pass can list a socket twice or miss one: entries
// are keyed by inode and three passes are joined. Either thread.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <sys/types.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

namespace carvox_test {

// Addresses in the kernel's hex form ("0100007F:1F90"); state "0A" is listening.
struct TcpEntry {
  std::string local, remote, state;
};

// Every TCP socket of the network namespace PROC_DIR's process sees ("/proc/self", "/proc/PID"),
// by inode.
inline std::map<std::string, TcpEntry> TcpTable(const std::string& proc_dir) {
  std::map<std::string, TcpEntry> by_inode;
  for (int pass = 0; pass < 3; ++pass) {
    for (const char* table : {"/net/tcp", "/net/tcp6"}) {
      std::ifstream in(proc_dir + table);
      std::string line;
      std::getline(in, line);
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode;
        if (!inode.empty() && inode != "0") by_inode[inode] = {local, remote, state};
      }
    }
  }
  return by_inode;
}

// The inodes of the sockets in PID's descriptor table.
inline std::set<std::string> SocketInodesOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fd_dir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      char target[256];
      const ssize_t n = readlink((fd_dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string link(target, static_cast<size_t>(n));
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    closedir(dir);
  }
  return inodes;
}

// The TCP sockets PID holds, by inode.
inline std::map<std::string, TcpEntry> TcpSocketsOf(pid_t pid) {
  const std::set<std::string> inodes = SocketInodesOf(pid);
  std::map<std::string, TcpEntry> held;
  for (const auto& [inode, entry] : TcpTable("/proc/" + std::to_string(pid)))
    if (inodes.count(inode)) held[inode] = entry;
  return held;
}

}  // namespace carvox_test
