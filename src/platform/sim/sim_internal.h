// Shared by the stand-in files only: the reset hooks of each part of the simulated desktop.
#pragma once

#include <string>
#include <string_view>

#include "platform/sim/sim_desktop.h"

namespace carvox::sim {

// A synchronous call's fault: true when the call must fail; a slow fault sleeps its delay
// and returns false.
bool TakeFailure(std::string_view call, Fault* fault);

// Opens path with the open(2) flags only when it names a regular file, and never blocks: a
// FIFO or a device in place of a file fails at once. The descriptor, or -1 with errno set
// (EINVAL for a file that is not a regular one). In system_sim.cpp.
int OpenRegularFile(const char* path, int flags, unsigned mode = 0);
// Opens a folder only when it is a real directory (no link in its place) that the user owns
// and that group and others may not enter, or with shared_ok also a sticky folder of root's
// such as /tmp. The descriptor, or -1 with errno set (EACCES for any other folder). In
// system_sim.cpp.
int OpenOwnFolder(const std::string& folder, bool shared_ok);
// Opens path for writing, mode 0600, only inside a folder that OpenOwnFolder takes with
// shared_ok, never through a link in place of the file, and only a regular file of the user's
// own under this one name; fresh: only a file that did not exist yet, else it is emptied.
// Never blocks. The descriptor, or -1 with errno set. In system_sim.cpp.
int CreateOwnFile(const std::string& path, bool fresh);

void ResetWindowDesktop();
void ResetMediaDesktop();
void ResetImagingDesktop();

}  // namespace carvox::sim
