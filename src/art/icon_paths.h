// The published icon paths: the game thread's one door into the artwork. Written once by the
// worker, then read by the game thread without a lock (release and acquire on the flag).
#pragma once

#include <cstdint>

namespace carvox {

inline constexpr int kIconPlay = 0;
inline constexpr int kIconPause = 1;
inline constexpr int kIconPrevious = 2;
inline constexpr int kIconNext = 3;
inline constexpr int kIconCount = 4;

// UTF-8 path of the icon, or "" for an index outside 0..3, before the icons are ready, or for
// an icon that failed. Game thread; allocates nothing.
const char* IconPath(int32_t index);

}  // namespace carvox
