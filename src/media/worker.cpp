// The media worker's thread body and its cycle: choose a session, run the posted commands,
// read status, properties, art, volume and timeline, publish one snapshot. Worker thread.
#include "media/worker.h"

#include <algorithm>

#include "art/art_cache.h"
#include "art/icons.h"
#include "media/app_naming.h"
#include "media/mixer_volume.h"
#include "media/session_choice.h"
#include "media/transport.h"
#include "platform/steady_ms.h"
#include "platform/system.h"
#include "shared/await.h"
#include "shared/media_state.h"
#include "shared/text.h"

namespace carvox {
namespace {

// The cover is tried on the 2nd to 6th property reads of a track, never on the one that saw
// it change: the app often publishes its art a moment after the title.
constexpr int32_t kFirstCoverTry = 1;
constexpr int32_t kLastCoverTry = 5;

void PublishEmpty() {
  PublishFailure("");
}

// --- Change events -------------------------------------------------------------------------
// Subscribing and removing are best effort: the 400 ms pace does not depend on any event, so
// a failed add or remove is absorbed here and reported nowhere.

// Every handler is this one function, its context the event's bit: it only notes the event
// and releases the wake-up.
void NoteEvent(void* context) {
  NoteSessionEvent(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(context)));
}

platform::EventHandler HandlerFor(uint32_t event) {
  return {NoteEvent, reinterpret_cast<void*>(static_cast<uintptr_t>(event))};
}

template <class Add>
bool TryAdd(Add add, platform::EventToken& token) {
  try {
    token = add();
    return true;
  } catch (...) {
    return false;
  }
}

template <class Remove>
void TryRemove(Remove remove) {
  try {
    remove();
  } catch (...) {
  }
}

void AddManagerEvents(WorkerState& state) {
  SessionEvents& e = state.events;
  platform::SessionManager& manager = *state.manager;
  e.current_session_added =
      TryAdd([&] { return manager.AddCurrentSessionChanged(HandlerFor(kEventSessions)); },
             e.current_session_token);
  e.sessions_added = TryAdd([&] { return manager.AddSessionsChanged(HandlerFor(kEventSessions)); },
                            e.sessions_token);
  e.on_manager = true;
}

void RemoveSessionEvents(SessionEvents& e) {
  if (!e.session) return;
  platform::MediaSession& session = *e.session;
  if (e.timeline_added)
    TryRemove([&] { session.RemoveTimelinePropertiesChanged(e.timeline_token); });
  if (e.playback_added) TryRemove([&] { session.RemovePlaybackInfoChanged(e.playback_token); });
  if (e.properties_added)
    TryRemove([&] { session.RemoveMediaPropertiesChanged(e.properties_token); });
  e.timeline_added = e.playback_added = e.properties_added = false;
  e.session.reset();
  e.session_app.clear();
}

// Removes every handler and releases the manager: after a failed cycle and at the stop.
void DropManager(WorkerState& state) {
  SessionEvents& e = state.events;
  RemoveSessionEvents(e);
  if (state.manager) {
    platform::SessionManager& manager = *state.manager;
    if (e.current_session_added)
      TryRemove([&] { manager.RemoveCurrentSessionChanged(e.current_session_token); });
    if (e.sessions_added) TryRemove([&] { manager.RemoveSessionsChanged(e.sessions_token); });
  }
  e.on_manager = e.current_session_added = e.sessions_added = false;
  state.manager.reset();
}

// Moves the session handlers to the controlled session when it is another session than the
// one they were added to (another app, the app's reopened session, its second one). The
// session object that carries them is kept, since only it can remove them; the cycle then
// works on that one. Returns the session the cycle goes on with; `moved` says whether it is
// another one than last cycle's.
platform::MediaSession& FollowSession(SessionEvents& e, platform::MediaSessionPtr& session,
                                      const std::u16string& app_key, bool& moved) {
  moved = !(e.session && e.session_app == app_key && e.session->SameSession(*session));
  if (!moved) return *e.session;
  RemoveSessionEvents(e);
  platform::MediaSession& s = *session;
  e.timeline_added = TryAdd(
      [&] { return s.AddTimelinePropertiesChanged(HandlerFor(kEventTimeline)); }, e.timeline_token);
  e.playback_added = TryAdd(
      [&] { return s.AddPlaybackInfoChanged(HandlerFor(kEventPlaybackInfo)); }, e.playback_token);
  e.properties_added =
      TryAdd([&] { return s.AddMediaPropertiesChanged(HandlerFor(kEventMediaProperties)); },
             e.properties_token);
  e.session = std::move(session);
  e.session_app = app_key;
  return *e.session;
}

// A path cut to the snapshot's field would name a file that does not exist (a long temp
// folder in a non-Latin script can pass 259 bytes of UTF-8): such a picture is left out.
template <size_t N>
void CopyPath(char (&field)[N], const std::string& path) {
  if (path.size() < N) CopyText(field, path.c_str());
}

// Reads the texts and notes a new track; returns the properties for the art step.
platform::MediaPropertiesPtr ReadProperties(WorkerState& state, platform::MediaSession& session,
                                            const std::u16string& app_key) {
  platform::MediaPropertiesPtr properties = AwaitResult(*session.TryGetMediaPropertiesAsync());

  // Both texts are read before either is kept: a failed read leaves the whole track as it was.
  std::string title = platform::ToUtf8(properties->Title());
  std::string artist = platform::ToUtf8(properties->Artist());
  state.track_title = std::move(title);
  state.track_artist = std::move(artist);
  state.track_headline = state.track_artist.empty()
                             ? state.track_title
                             : state.track_artist + " - " + state.track_title;
  state.props_app = app_key;

  std::string key = platform::ToUtf8(app_key) + "\n" + state.track_headline;
  if (key != state.track_key) {
    state.track_key = std::move(key);
    state.art_tries = 0;
    state.cover_file.clear();
    state.backdrop_file.clear();
  }
  return properties;
}

// Whether this read may try the cover now.
bool CoverTryDue(const WorkerState& state) {
  return state.cover_file.empty() && state.art_tries >= kFirstCoverTry &&
         state.art_tries <= kLastCoverTry;
}

// One of the polling-paced reads of a track: counts as a try, and fetches while due.
void FetchArt(WorkerState& state, platform::MediaProperties& properties, const ArtCalls& art) {
  if (!state.cover_file.empty()) return;
  const bool due = CoverTryDue(state);
  ++state.art_tries;
  if (due) {
    try {
      CommandsCutAwaitsShort cut_short;
      state.cover_file = art.fetch_cover(properties, state.track_key);
    } catch (const platform::PlatformError& error) {
      state.cover_file.clear();  // a try without cover; nothing is reported
      // A command posted meanwhile cut the thumbnail's await short: that try is given back,
      // so a track still gets its five.
      if (error.code() == kErrorAwaitCutShort) --state.art_tries;
    } catch (...) {
      state.cover_file.clear();
    }
  }
  if (!state.cover_file.empty()) state.backdrop_file = art.fetch_backdrop(state.cover_file);
}

// The cycle's snapshot from what the state holds now.
void BuildSnapshot(const WorkerState& state, platform::MediaSession& session,
                   const std::u16string& app_id, SnapshotStatus status, uint32_t command_seq,
                   MediaSnapshot& snapshot) {
  ResetSnapshot(snapshot);
  snapshot.status = status;
  snapshot.volume = state.mixer_volume;
  CopyText(snapshot.app_name, AppDisplayName(app_id, session.DisplayName()).c_str());
  CopyText(snapshot.headline, state.track_headline.c_str());
  CopyText(snapshot.title, state.track_title.c_str());
  CopyText(snapshot.artist, state.track_artist.c_str());
  CopyPath(snapshot.cover_path, state.cover_file);
  CopyPath(snapshot.backdrop_path, state.backdrop_file);
  const Timeline timeline = ReadTimeline(session, status);
  snapshot.position_ms = timeline.position_ms;
  snapshot.duration_ms = timeline.duration_ms;
  snapshot.command_seq = command_seq;
  snapshot.volume_seq = state.volume_seq;
  snapshot.taken_at_ms = platform::TickCount64();
}

void Publish(WorkerState& state, const MediaSnapshot& snapshot) {
  PublishSnapshot(snapshot);
  state.published_status = snapshot.status;
  state.published_key = state.track_key;
}

// Whether the cycle should end before its next step: a stop, a command posted after it took
// its own, or a volume request newer than those it started with. The next cycle then starts at
// once and sends it, so a post waits for at most the rest of one step. A cycle that follows
// one that ended early runs all its steps, so a stream of posts cannot starve the reads.
bool EndEarly(const WorkerState& state, uint32_t volume_seq_at_start) {
  if (StopRequested()) return true;
  if (state.ended_early) return false;
  return PeekCommands() != 0 || PostedVolumeSequence() != volume_seq_at_start;
}

enum class CycleEnd {
  kFull,
  kEarly,            // ended early, with nothing it owed the slower reads left out: counts
  kBeforePacedReads  // ended early before polling-paced reads it owed: does not count
};

// The cycle after its stop check, up to the published snapshot; every failure is thrown to
// RunCycle.
CycleEnd CycleSteps(WorkerState& state, const ArtCalls& art) {
  // Whatever the system reported up to here, this cycle sees.
  const uint32_t events = TakeSessionEvents();
  if (!state.manager) state.manager = RequestSessionManager(state.desktop);
  if (!state.events.on_manager) AddManagerEvents(state);

  platform::MediaSessionPtr chosen = ChooseSession(*state.manager);
  if (!chosen) {
    RemoveSessionEvents(state.events);
    // The commands are dropped: they are not kept for an app that opens later. This empty
    // snapshot is their answer. The volume request stays for the next controlled session.
    MediaSnapshot empty;
    ResetSnapshot(empty);
    empty.command_seq = PostedCommandSequence();
    Publish(state, empty);
    TakeCommands();
    return CycleEnd::kFull;
  }

  const std::u16string app_id = chosen->SourceAppUserModelId();
  const std::u16string app_key = AppKey(app_id);
  // Another session than the one followed (another app, another player of the app, a reopened
  // one, or any after a failed cycle, which let go of it): nothing read from the one before is
  // published for it, so its texts are read before the first snapshot that names it. A new
  // track key starts the cover's tries afresh; the same track keeps its cover.
  bool moved = false;
  platform::MediaSession& session = FollowSession(state.events, chosen, app_key, moved);
  const uint32_t volume_seq_at_start = PostedVolumeSequence();
  const uint32_t command_seq = PostedCommandSequence();
  const uint32_t taken = TakeCommands();
  ExecuteCommands(session, taken);
  const SnapshotStatus status = MapStatus(session);
  if (status == SnapshotStatus::kPlaying) SetLastPlayingApp(app_key);

  // The polling's reads, which alone try the cover, so that a track's tries keep the polling
  // pace whatever the event rate; the app's own report of new properties is read at once too,
  // but for its texts alone.
  const bool paced_read =
      (state.polling && state.cycle % 2 == 0) || taken != 0 || app_key != state.props_app;
  MediaSnapshot snapshot;
  // Ends the cycle with what it has; nothing is published on stop.
  auto end_early = [&](CycleEnd end) {
    if (StopRequested()) return end;
    BuildSnapshot(state, session, app_id, status, command_seq, snapshot);
    Publish(state, snapshot);
    return end;
  };
  // A new session's first snapshot waits for its texts: a post waits that one read longer.
  if (!moved && EndEarly(state, volume_seq_at_start))
    return end_early(paced_read ? CycleEnd::kBeforePacedReads : CycleEnd::kEarly);
  if (paced_read || moved || (events & kEventMediaProperties) != 0) {
    platform::MediaPropertiesPtr properties = ReadProperties(state, session, app_key);
    // The art try is not made, so the read counts for nothing yet: the next cycle reads again.
    if (EndEarly(state, volume_seq_at_start))
      return end_early(paced_read ? CycleEnd::kBeforePacedReads : CycleEnd::kEarly);
    if (paced_read) {
      // The art may take long (a slow or hanging stream): a new status or track, the answer
      // to a command, reaches the game side first.
      if (CoverTryDue(state) && (status != state.published_status ||
                                 state.track_key != state.published_key || taken != 0)) {
        BuildSnapshot(state, session, app_id, status, command_seq, snapshot);
        Publish(state, snapshot);
      }
      FetchArt(state, *properties, art);
    }
  }
  if (EndEarly(state, volume_seq_at_start)) {
    // A mixer lookup this cycle owed is left to the next one.
    if (state.polling && state.cycle % 4 == 0) state.volume_app.clear();
    return end_early(CycleEnd::kEarly);
  }

  const uint32_t volume_seq = PostedVolumeSequence();
  const int32_t request = TakeVolumeRequest();
  if (request >= 0 || (state.polling && state.cycle % 4 == 0) || app_key != state.volume_app) {
    state.mixer_volume = MixerVolume(app_key, request, &state.desktop);
    state.volume_app = app_key;
  }
  state.volume_seq = volume_seq;

  BuildSnapshot(state, session, app_id, status, command_seq, snapshot);
  Publish(state, snapshot);
  return CycleEnd::kFull;
}

}  // namespace

const ArtCalls kWorkerArt = {FetchCover, FetchBackdrop};

bool RunCycle(WorkerState& state, const ArtCalls& art) noexcept {
  if (StopRequested()) {
    DropManager(state);
    return false;
  }
  state.polling = !state.woken_early || SteadyMs() - state.poll_end_ms >= kCyclePaceMs;
  CycleEnd end = CycleEnd::kFull;
  try {
    end = CycleSteps(state, art);
  } catch (...) {
    // Every failure of the cycle ends here and shows as the empty snapshot; the next cycle
    // requests a new manager. A stop that cut an await short is no failure: nothing is
    // published on stop.
    DropManager(state);
    if (!StopRequested()) {
      PublishEmpty();
      state.published_status = SnapshotStatus::kNone;
    }
  }
  state.ended_early = end != CycleEnd::kFull;
  if (state.polling && end != CycleEnd::kBeforePacedReads) {
    ++state.cycle;
    state.poll_end_ms = SteadyMs();
  }
  return true;
}

int64_t EventWakeDueMs(const EventPace& pace, uint32_t events) {
  int64_t due = pace.rest_until_ms;
  if ((events & ~kEventTimeline) == 0) due = std::max(due, pace.timeline_wake_ms + kTimelineWakeMs);
  return due;
}

bool WaitBetweenCycles(WorkerState& state, uint32_t pace_ms) noexcept {
  const int64_t start = SteadyMs();
  // Only a cycle that other events woke earns the rest: after a polling or posted cycle, or
  // one of the timeline's own slow pace, the next change is seen at once.
  state.pace.rest_until_ms =
      state.woken_by_events && !state.woken_by_timeline ? start + kEventWakeMs : INT64_MIN / 2;
  state.woken_early = state.woken_by_events = state.woken_by_timeline = false;
  const int64_t end = start + pace_ms;
  for (;;) {
    const int64_t now = SteadyMs();
    int64_t until = end;
    if (const uint32_t events = PeekSessionEvents(); events != 0) {
      const int64_t due = EventWakeDueMs(state.pace, events);
      if (due <= now) {
        state.woken_early = state.woken_by_events = true;
        state.pace.event_wake_ms = now;
        if ((events & ~kEventTimeline) == 0) {
          state.woken_by_timeline = true;
          state.pace.timeline_wake_ms = now;
        }
        return true;
      }
      until = std::min(until, due);
    }
    if (now >= end) return false;
    if ((WaitForWake(static_cast<uint32_t>(until - now)) & kWokenByPost) != 0) {
      state.woken_early = true;
      return true;
    }
  }
}

void RunMediaWorker() noexcept {
  if (platform::EnterWorkerApartment() != 0) {
    PublishFailure(kApartmentFailure);
    return;
  }
  // Neither reports failure: without a folder or icons the card simply draws no pictures.
  try {
    PrepareArtFolder();
  } catch (...) {
  }
  try {
    SynthesizeIcons();
  } catch (...) {
  }
  {
    WorkerState state;
    while (RunCycle(state)) WaitBetweenCycles(state);
  }
  ReleaseArtCache();
  platform::LeaveWorkerApartment();
}

}  // namespace carvox
