// The folder of the running test program, with a trailing slash: the build puts the programs a
// test starts (kerosene-sim, carvox-bridge) beside it. Either thread.
#pragma once

#include <unistd.h>

#include <string>

namespace carvox_test {

inline std::string ProgramFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return "./";
  path[n] = '\0';
  std::string folder = path;
  return folder.substr(0, folder.find_last_of('/') + 1);
}

}  // namespace carvox_test
