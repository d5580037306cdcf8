// The media worker: its thread body, and the cycle and wait that the body loops over, open to
// tests one cycle at a time. Worker thread.
#pragma once

#include <climits>
#include <cstdint>
#include <string>

#include "media/desktop.h"
#include "platform/media_sessions.h"
#include "shared/media_state.h"

namespace carvox {

// The worker's subscriptions to the system's change events: the manager's, and the
// controlled session's on the session object that holds them.
struct SessionEvents {
  bool on_manager = false;  // adds tried on this manager
  bool current_session_added = false;
  bool sessions_added = false;
  platform::EventToken current_session_token;
  platform::EventToken sessions_token;
  platform::MediaSessionPtr session;  // none while no session is subscribed
  std::u16string session_app;         // its app_key
  bool timeline_added = false;
  bool playback_added = false;
  bool properties_added = false;
  platform::EventToken timeline_token;
  platform::EventToken playback_token;
  platform::EventToken properties_token;
};

// Steady-clock milliseconds that pace the event-woken cycles.
struct EventPace {
  // The earliest start of the next cycle that events other than the timeline's wake: the end
  // of the last such cycle plus kEventWakeMs, so a storm leaves the worker some rest; after
  // any other cycle, long past, so a lone change wakes it at once.
  int64_t rest_until_ms = INT64_MIN / 2;
  int64_t timeline_wake_ms = INT64_MIN / 2;  // when timeline events alone last ended a wait
  int64_t event_wake_ms = INT64_MIN / 2;     // when events last ended a wait
};

// In a storm, an event-woken cycle starts at least this many ms after the previous one ended,
// so a storm of events is not a storm of cycles; timeline events alone wake at most once per
// kTimelineWakeMs (the running position is extrapolated anyway, and a seek still shows within
// a second).
inline constexpr int64_t kEventWakeMs = 100;
inline constexpr int64_t kTimelineWakeMs = 1000;

// The earliest steady-clock ms at which pending events (kEvent... bits) may end a wait.
int64_t EventWakeDueMs(const EventPace& pace, uint32_t events);

// Owned by one worker thread, fresh at each start.
struct WorkerState {
  platform::SessionManagerPtr manager;  // kept between cycles, dropped after a failed one
  int32_t cycle = 0;  // finished polling cycles (see polling); paces the slower reads
  std::string track_title;
  std::string track_artist;
  std::string track_headline;
  std::u16string props_app;  // app_key at the last media properties read
  std::string track_key;     // app_key in UTF-8, a line feed, the headline
  int32_t art_tries = 0;     // polling-paced property reads without a cover since track_key changed
  std::string cover_file;
  std::string backdrop_file;
  std::u16string volume_app;  // app_key at the last mixer lookup
  int32_t mixer_volume = -1;
  uint32_t volume_seq = 0;  // the volume requests mixer_volume has seen (PostedVolumeSequence)
  // The status and texts last published, so a cycle whose art may take long publishes a
  // changed status or track before it.
  SnapshotStatus published_status = SnapshotStatus::kNone;
  std::string published_key;
  SessionEvents events;  // removed whenever the manager is dropped, and before the worker ends
  EventPace pace;
  // Set by the wait: the cycle that follows was woken early (by a post or by events), by
  // events, by timeline events alone.
  bool woken_early = false;
  bool woken_by_events = false;
  bool woken_by_timeline = false;
  // A cycle counts for the slower reads (and the cover's tries) when the wait before it ran
  // out, or when it starts at least kCyclePaceMs after the last counted one ended: woken early
  // it does not, so the slower reads keep the polling's pace whatever the rate of events or
  // posts (a command's own reads do not wait for it).
  bool polling = true;
  int64_t poll_end_ms = INT64_MIN / 2;  // end of the last counted cycle
  // The last cycle ended early, for a post made while it ran: this one runs all its steps.
  bool ended_early = false;
  DesktopChoice desktop;  // last, so that it ends first: the bridge stops with the worker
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

// One cycle, ending in exactly one published snapshot. A stop, a command, or a volume request
// newer than the cycle's own, posted while it runs, ends it early after the step under way,
// with the snapshot of what it has (none on stop); it counts for the slower reads only when
// it made its polling-paced reads. False, with nothing published, every
// event handler removed and the manager released, when the stop flag was set before it began.
bool RunCycle(WorkerState& state, const ArtCalls& art = kWorkerArt) noexcept;

// The pause between cycles: pace_ms, cut short by a new post or a stop, so that work a cycle
// could not consume does not make cycles run back to back, and by the system's change events
// as the pace above allows. True when cut short.
bool WaitBetweenCycles(WorkerState& state, uint32_t pace_ms = kCyclePaceMs) noexcept;

// Runs until the stop flag is seen; never throws.
void RunMediaWorker() noexcept;

}  // namespace carvox
