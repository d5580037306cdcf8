// Whose a stream is: a process and the processes above it, read from /proc. A browser plays
// its audio from child processes of the one that owns its bus name, so a stream belongs to a
// player when the player's process is the stream's or one of its ancestors. The loop's thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace carvox::bridge {

// `pid`, its parent, and so on up to the first process (at most 64 steps), as the proc folder
// at `proc_root` shows them now (a test passes a folder of its own making). Empty when `pid`
// is not there. A few small reads, so it stays cheap however many processes run.
std::vector<pid_t> ProcessAndAncestors(pid_t pid, const std::string& proc_root = "/proc");

}  // namespace carvox::bridge
