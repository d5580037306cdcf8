// Image file paths turned into hook textures once and remembered for the module's life.
// Game thread.
#pragma once

#include <cstdint>

namespace carvox {

inline constexpr int kTextureCacheEntries = 128;
inline constexpr int kTexturePathBytes = 260;

struct TextureCache {
  struct Entry {
    char path[kTexturePathBytes];
    int32_t id;
  };
  Entry entries[kTextureCacheEntries];
  int32_t used;
};

// The texture for an image file, negative when there is none: -1 for an empty path, a path
// that does not fit an entry or a full table; a failed creation's own id, which is kept and
// never retried.
int TextureFor(TextureCache& cache, const char* path);

}  // namespace carvox
