// carvox-bridge --check: what the bridge sees of this desktop, for a player who wants to know
// why Carvox shows nothing. The loop's thread.
#pragma once

#include <cstdio>

namespace carvox::bridge {

// Looks (bounded: a few seconds), prints to `out`, and returns the exit status: 0 when a bus
// with at least one player was found, 1 otherwise.
int Check(std::FILE* out);

}  // namespace carvox::bridge
