// The worker thread's state in one record, initialised at compile time (nothing runs at load
// or unload): the art cache and its file counter, the icon paths, the memo of the last failed
// cover decode and the app last seen playing. Worker thread, except the icon paths, which the
// game thread reads once the worker has published them (icons_ready, release and acquire).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace carvox {

// Made at the first use on the worker and freed when the worker ends (ReleaseArtCache).
struct ArtCacheState;

// Room for the longest temp path Windows hands out (260 units, up to 3 bytes each in UTF-8)
// and the icon's name. A path that does not fit is left empty, never cut.
inline constexpr size_t kIconPathCapacity = 1024;
struct IconPaths {
  char paths[4][kIconPathCapacity];
  std::atomic<bool> icons_ready;
};

// A cover whose pixels failed to decode: the art cache calls next with that same file, so a
// hostile thumbnail costs one decode per try, not two. The path is kept as a hash, so the
// module holds no heap for it between tracks.
struct FailedDecode {
  uint64_t path_hash;
  uint32_t width;
  uint32_t height;
};
inline constexpr FailedDecode kNoFailedDecode{0, 0, 0};

// The app key of the media last seen playing, of which only the first units are kept.
inline constexpr size_t kLastPlayingUnits = 1024;
struct LastPlaying {
  char16_t units[kLastPlayingUnits];
  size_t length;  // of the whole key
};

struct WorkerThreadState {
  ArtCacheState* art_cache;
  // Never reset by the module, so no two art files of one module lifetime share a number.
  int32_t art_counter;
  IconPaths icon_paths;
  FailedDecode last_failed_cover;
  LastPlaying last_playing_app;
};

extern constinit WorkerThreadState worker_thread;

// Everything back as at load, the art cache freed. The module never calls it (the art cache is
// freed when the worker ends, the rest outlives a restart); tests start from here.
void ResetWorkerThreadState();

}  // namespace carvox
