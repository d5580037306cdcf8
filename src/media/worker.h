// The media worker: its thread body, and the cycle and wait that the body loops over, open to
// tests one cycle at a time. Worker thread.
#pragma once

#include <cstdint>
#include <string>

#include "platform/media_sessions.h"

namespace carvox {

// Owned by one worker thread, fresh at each start.
struct WorkerState {
  platform::SessionManagerPtr manager;  // kept between cycles, dropped after a failed one
  int32_t cycle = 0;                    // finished cycles; paces the slower reads
  std::string track_title;
  std::string track_artist;
  std::string track_headline;
  std::u16string props_app;  // app_key at the last media properties read
  std::string track_key;     // app_key in UTF-8, a line feed, the headline
  int32_t art_tries = 0;     // property reads without a cover since track_key changed
  std::string cover_file;
  std::string backdrop_file;
  std::u16string volume_app;  // app_key at the last mixer lookup
  int32_t mixer_volume = -1;
};

// The art calls of the cycle; tests swap them to count the fetches.
struct ArtCalls {
  std::string (*fetch_cover)(platform::MediaProperties& properties, const std::string& track_key);
  std::string (*fetch_backdrop)(const std::string& cover);
};
extern const ArtCalls kWorkerArt;

// Without pending work, cycles start this far apart.
inline constexpr uint32_t kCyclePaceMs = 400;
inline constexpr char kApartmentFailure[] = "media session unavailable";

// One cycle, ending in exactly one published snapshot. False, with nothing published and the
// manager released, when the stop flag was set before it began.
bool RunCycle(WorkerState& state, const ArtCalls& art = kWorkerArt) noexcept;

// The pause between cycles: pace_ms, cut short only by a new post or a stop, so that work a
// cycle could not consume does not make cycles run back to back. True when cut short.
bool WaitBetweenCycles(uint32_t pace_ms = kCyclePaceMs) noexcept;

// Runs until the stop flag is seen; never throws.
void RunMediaWorker() noexcept;

}  // namespace carvox
