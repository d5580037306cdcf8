// A process and its descendants, read from /proc: a browser plays its audio from child
// processes of the one that owns its bus name. The loop's thread.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

namespace carvox::bridge {

// `root` and every process below it, as the proc folder at `proc_root` lists them now (a
// test passes a folder of its own making). Empty when `root` is not there.
std::set<pid_t> ProcessAndDescendants(pid_t root, const std::string& proc_root = "/proc");

// The parent pid in the text of /proc/PID/stat ("pid (comm) state ppid ..."), or -1. The
// command name may hold spaces and parentheses, so the fields start after the last ')'.
pid_t ParentFromStat(const std::string& stat);

}  // namespace carvox::bridge
