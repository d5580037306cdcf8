// Milliseconds of the steady clock, for bounds of waits on real time (the worker's pace, the
// bridge's calls); the system's tick count (platform/system.h) is the clock tests may move.
// Any thread.
#pragma once

#include <chrono>
#include <cstdint>

namespace carvox {

inline int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace carvox
