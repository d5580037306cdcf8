// Transport commands, playback status and timeline of the chosen session. Worker thread.
#include "media/transport.h"

#include "platform/system.h"
#include "shared/await.h"
#include "shared/media_state.h"

namespace carvox {
namespace {

constexpr int64_t kTicksPerMs = 10000;  // timeline values count 100 ns units

void Await(platform::AsyncOperationPtr<bool> operation) {
  AwaitResult(*operation);  // whether the app accepted is not looked at
}

// a - b in milliseconds; false when the difference does not fit, which only nonsense
// timeline values from an app can cause.
bool DifferenceMs(int64_t a, int64_t b, int64_t* out) {
  int64_t difference;
  if (__builtin_sub_overflow(a, b, &difference)) return false;
  *out = difference / kTicksPerMs;
  return true;
}

}  // namespace

void ExecuteCommands(platform::MediaSession& session, uint32_t taken) {
  if (taken & kCommandPlay) Await(session.TryPlayAsync());
  if (taken & kCommandPause) Await(session.TryPauseAsync());
  if (taken & kCommandNext) Await(session.TrySkipNextAsync());
  if (taken & kCommandPrevious) Await(session.TrySkipPreviousAsync());
}

SnapshotStatus MapStatus(platform::MediaSession& session) {
  switch (session.GetPlaybackInfo()->PlaybackStatus()) {
    case platform::kPlaybackPlaying:
      return SnapshotStatus::kPlaying;
    case platform::kPlaybackPaused:
      return SnapshotStatus::kPaused;
    default:
      return SnapshotStatus::kStopped;
  }
}

Timeline ReadTimeline(platform::MediaSession& session, SnapshotStatus status) noexcept {
  // A failure here costs only this snapshot's position, never the cycle.
  try {
    std::unique_ptr<platform::TimelineProperties> timeline = session.GetTimelineProperties();
    const int64_t start = timeline->StartTime();
    int64_t length, position;
    if (!DifferenceMs(timeline->EndTime(), start, &length)) return {};
    if (!DifferenceMs(timeline->Position(), start, &position)) return {};
    if (status == SnapshotStatus::kPlaying) {
      const int64_t updated = timeline->LastUpdatedTime();
      int64_t elapsed;
      if (DifferenceMs(platform::PreciseSystemTime(), updated, &elapsed) && elapsed > 0 &&
          elapsed < length)
        position += elapsed;
    }
    if (length <= 0) return {};
    if (position < 0) position = 0;
    if (position > length) position = length;
    return {position, length};
  } catch (...) {
    return {};
  }
}

}  // namespace carvox
