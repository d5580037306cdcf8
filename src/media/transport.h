// The chosen session's transport: the posted commands in a fixed order, the playback status as
// the snapshot shows it, and the position and length. Worker thread.
#pragma once

#include <cstdint>

#include "platform/media_sessions.h"
#include "shared/media_state.h"

namespace carvox {

// Play, pause, next, previous, each awaited before the next; a failure is thrown and the
// commands after it are lost.
void ExecuteCommands(platform::MediaSession& session, uint32_t taken);

// Playing, paused, or stopped for anything else. Failures are thrown.
SnapshotStatus MapStatus(platform::MediaSession& session);

struct Timeline {
  int64_t position_ms = -1;
  int64_t duration_ms = -1;
};

// Both -1 when no length is known or any call fails; never throws.
Timeline ReadTimeline(platform::MediaSession& session, SnapshotStatus status) noexcept;

}  // namespace carvox
