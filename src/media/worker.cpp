// The media worker's thread body and its cycle: choose a session, run the posted commands,
// read status, properties, art, volume and timeline, publish one snapshot. Worker thread.
#include "media/worker.h"

#include "art/art_cache.h"
#include "art/icons.h"
#include "media/app_naming.h"
#include "media/mixer_volume.h"
#include "media/session_choice.h"
#include "media/transport.h"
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

// A path cut to the snapshot's field would name a file that does not exist (a long temp
// folder in a non-Latin script can pass 259 bytes of UTF-8): such a picture is left out.
template <size_t N>
void CopyPath(char (&field)[N], const std::string& path) {
  if (path.size() < N) CopyText(field, path.c_str());
}

void ReadProperties(WorkerState& state, platform::MediaSession& session,
                    const std::u16string& app_key, const ArtCalls& art) {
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
  if (!state.cover_file.empty()) return;
  const int32_t tries = state.art_tries++;
  if (tries >= kFirstCoverTry && tries <= kLastCoverTry) {
    try {
      state.cover_file = art.fetch_cover(*properties, state.track_key);
    } catch (...) {
      state.cover_file.clear();  // counts as a try without cover; nothing is reported
    }
  }
  if (!state.cover_file.empty()) state.backdrop_file = art.fetch_backdrop(state.cover_file);
}

// The cycle after its stop check, up to the published snapshot; every failure is thrown to
// RunCycle.
void CycleSteps(WorkerState& state, const ArtCalls& art) {
  if (!state.manager) state.manager = AwaitResult(*platform::RequestSessionManagerAsync());

  platform::MediaSessionPtr session = ChooseSession(*state.manager);
  if (!session) {
    PublishEmpty();
    TakeCommands();  // dropped: they are not kept for an app that opens later
    return;          // the volume request stays for the next controlled session
  }

  const std::u16string app_id = session->SourceAppUserModelId();
  const std::u16string app_key = AppKey(app_id);
  const uint32_t taken = TakeCommands();
  ExecuteCommands(*session, taken);
  const int32_t status = MapStatus(*session);
  if (status == kStatusPlaying) SetLastPlayingApp(app_key);

  if (state.cycle % 2 == 0 || taken != 0 || app_key != state.props_app)
    ReadProperties(state, *session, app_key, art);

  const int32_t request = TakeVolumeRequest();
  if (request >= 0 || state.cycle % 4 == 0 || app_key != state.volume_app) {
    state.mixer_volume = MixerVolume(app_key, request);
    state.volume_app = app_key;
  }

  MediaSnapshot snapshot;
  ResetSnapshot(snapshot);
  snapshot.status = status;
  snapshot.volume = state.mixer_volume;
  CopyText(snapshot.app_name, AppDisplayName(app_id).c_str());
  CopyText(snapshot.headline, state.track_headline.c_str());
  CopyText(snapshot.title, state.track_title.c_str());
  CopyText(snapshot.artist, state.track_artist.c_str());
  CopyPath(snapshot.cover_path, state.cover_file);
  CopyPath(snapshot.backdrop_path, state.backdrop_file);
  const Timeline timeline = ReadTimeline(*session, status);
  snapshot.position_ms = timeline.position_ms;
  snapshot.duration_ms = timeline.duration_ms;
  snapshot.taken_at_ms = platform::TickCount64();
  PublishSnapshot(snapshot);
}

}  // namespace

const ArtCalls kWorkerArt = {FetchCover, FetchBackdrop};

bool RunCycle(WorkerState& state, const ArtCalls& art) noexcept {
  if (StopRequested()) {
    state.manager.reset();
    return false;
  }
  try {
    CycleSteps(state, art);
  } catch (...) {
    // Every failure of the cycle ends here and shows as the empty snapshot; the next cycle
    // requests a new manager. A stop that cut an await short is no failure: nothing is
    // published on stop.
    state.manager.reset();
    if (!StopRequested()) PublishEmpty();
  }
  ++state.cycle;
  return true;
}

bool WaitBetweenCycles(uint32_t pace_ms) noexcept {
  return WaitForWake(pace_ms);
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
    while (RunCycle(state)) WaitBetweenCycles();
  }
  ReleaseArtCache();
  platform::LeaveWorkerApartment();
}

}  // namespace carvox
