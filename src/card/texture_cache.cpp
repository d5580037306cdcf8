// The texture cache: a linear table of paths and the ids the hook gave for them. Game thread.
#include "card/texture_cache.h"

#include <cstdio>
#include <cstring>

#include "platform/game_hook.h"

namespace carvox {

int TextureFor(TextureCache& cache, const char* path) {
  if (path == nullptr || path[0] == '\0') return -1;
  const void* end = std::memchr(path, '\0', kTexturePathBytes);
  // A path with no room for its terminator could only be stored cut, and the cut copy would
  // never match it again: every frame would create the texture anew until the table is full.
  if (end == nullptr) return -1;
  for (int32_t i = 0; i < cache.used; ++i) {
    TextureCache::Entry& entry = cache.entries[i];
    if (std::strcmp(entry.path, path) == 0) return entry.id;
  }
  // Full: new pictures are not shown, and the card draws its fallback shapes instead.
  if (cache.used >= kTextureCacheEntries) return -1;
  TextureCache::Entry& entry = cache.entries[cache.used++];
  std::snprintf(entry.path, sizeof entry.path, "%s", path);
  entry.id = createTexture(path);
  return entry.id;
}

}  // namespace carvox
