// The worker's cycle, one at a time against the simulated desktop: what each cycle reads,
// when the slower reads run, the cover tries, failed cycles and the empty desktop.
// Test thread.
#include "media/worker.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "platform/audio_mixer.h"
#include "platform/system.h"
#include "shared/media_state.h"

namespace carvox_test {
namespace {

using carvox::MediaSnapshot;
using carvox::ReadSnapshot;
using carvox::RunCycle;
using carvox::SnapshotStatus;
using carvox::WorkerState;
namespace sim = carvox::sim;

struct ArtLog {
  int covers = 0;
  int backdrops = 0;
  std::vector<std::string> keys;
  std::string cover_result;
  bool cover_throws = false;
  bool backdrop_fails = false;   // the backdrop comes back "", as a failed render does
  bool backdrop_throws = false;  // the backdrop raises, which fails the cycle
};
ArtLog art_log;

std::string CountCover(carvox::platform::MediaProperties&, const std::string& track_key) {
  ++art_log.covers;
  art_log.keys.push_back(track_key);
  if (art_log.cover_throws) throw carvox::platform::PlatformError(carvox::platform::kErrorFail);
  return art_log.cover_result;
}

std::string CountBackdrop(const std::string& cover) {
  ++art_log.backdrops;
  if (art_log.backdrop_throws) throw carvox::platform::PlatformError(carvox::platform::kErrorFail);
  return art_log.backdrop_fails ? "" : cover + ".bg";
}

const carvox::ArtCalls kCountingArt = {CountCover, CountBackdrop};

class WorkerCycleTest : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    art_log = ArtLog{};
  }
  // A cycle that no change event prompted: these tests show the polling pace alone.
  MediaSnapshot Cycle() {
    EXPECT_TRUE(sim::FlushEvents());
    carvox::TakeSessionEvents();
    EXPECT_TRUE(RunCycle(state_, kCountingArt));
    return ReadSnapshot();
  }
  // Spotify with a mixer session at 40 %.
  int OpenSpotify() {
    sim::AddProcess(10, u"C:\\Users\\p\\AppData\\Roaming\\Spotify\\Spotify.exe");
    audio_ = sim::AddAudioSession(10, 0.40f);
    return sim::AddMediaApp(
        u"Spotify.exe", {Track(u"Title", u"Artist", 180000), Track(u"Second", u"Artist", 90000)});
  }
  WorkerState state_;
  int audio_ = -1;
};

void ExpectEmpty(const MediaSnapshot& s, const char* what) {
  EXPECT_EQ(s.status, SnapshotStatus::kNone) << what;
  EXPECT_STREQ(s.headline, "") << what;
  EXPECT_STREQ(s.app_name, "") << what;
  EXPECT_EQ(s.volume, -1) << what;
  EXPECT_EQ(s.position_ms, -1) << what;
  EXPECT_EQ(s.taken_at_ms, 0u) << what;
}

TEST_F(WorkerCycleTest, FirstCycleBuildsTheWholeSnapshot) {
  sim::FreezeClock();  // the stamp is compared with the tick count exactly
  int app = OpenSpotify();
  sim::SetPositionMs(app, 30000);
  MediaSnapshot s = Cycle();
  EXPECT_EQ(s.status, SnapshotStatus::kPaused);
  EXPECT_STREQ(s.app_name, "Spotify");
  EXPECT_STREQ(s.headline, "Artist - Title");
  EXPECT_STREQ(s.title, "Title");
  EXPECT_STREQ(s.artist, "Artist");
  EXPECT_EQ(s.volume, 40);
  EXPECT_EQ(s.position_ms, 30000);
  EXPECT_EQ(s.duration_ms, 180000);
  EXPECT_EQ(s.taken_at_ms, carvox::platform::TickCount64());
  EXPECT_STREQ(s.cover_path, "");
  EXPECT_EQ(art_log.covers, 0);
  EXPECT_EQ(state_.cycle, 1);
}

TEST_F(WorkerCycleTest, HeadlineJoinsArtistAndTitle) {
  struct HeadlineCase {
    const char* name;
    std::u16string title, artist;
    const char* headline;
  };
  const HeadlineCase cases[] = {
      {"Both", u"Song", u"Band", "Band - Song"},
      {"NoArtist", u"Song", u"", "Song"},
      {"NoTitle", u"", u"Band", "Band - "},
      {"Neither", u"", u"", ""},
      {"NonAscii", u"\u00c9t\u00e9", u"Caf\u00e9", "Caf\xc3\xa9 - \xc3\x89t\xc3\xa9"}};
  for (const HeadlineCase& c : cases) {
    sim::ResetDesktop();
    state_ = WorkerState{};
    sim::AddMediaApp(u"Player.exe", {Track(c.title, c.artist)});
    MediaSnapshot s = Cycle();
    EXPECT_STREQ(s.headline, c.headline) << c.name;
  }
}

// Media properties on even cycles, after a command or an app change; the mixer on every
// fourth cycle, after a volume request or an app change.
TEST_F(WorkerCycleTest, SlowerReadsKeepTheirPace) {
  enum Action { kNone, kPlay, kVolume, kSwitchApp };
  struct Step {
    Action action;
    bool reads_properties;
    bool looks_up_mixer;
  };
  const Step steps[] = {
      {kNone, true, true},       // 0
      {kNone, false, false},     // 1
      {kNone, true, false},      // 2
      {kPlay, true, false},      // 3
      {kNone, true, true},       // 4
      {kVolume, false, true},    // 5
      {kNone, true, false},      // 6
      {kSwitchApp, true, true},  // 7
      {kNone, true, true},       // 8
      {kNone, false, false},     // 9
  };
  int spotify = OpenSpotify();
  int chrome = sim::AddMediaApp(u"Chrome", {Track(u"Video", u"")});
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].action == kPlay) carvox::PostPlay();
    if (steps[i].action == kVolume) carvox::PostVolume(30);
    if (steps[i].action == kSwitchApp) {
      sim::SetPlaybackStatus(spotify, carvox::platform::kPlaybackPaused);
      sim::SetPlaybackStatus(chrome, carvox::platform::kPlaybackPlaying);
    }
    sim::ClearCallCounts();
    Cycle();
    EXPECT_EQ(sim::CallCount("Session.TryGetMediaPropertiesAsync"),
              steps[i].reads_properties ? 1 : 0)
        << "cycle " << i;
    EXPECT_EQ(sim::CallCount("Mixer.GetSessionEnumerator"), steps[i].looks_up_mixer ? 1 : 0)
        << "cycle " << i;
  }
}

TEST_F(WorkerCycleTest, SnapshotKeepsLastReadsBetweenThem) {
  OpenSpotify();
  Cycle();
  sim::SetAudioLevel(audio_, 0.9f);
  MediaSnapshot s = Cycle();  // odd cycle: neither properties nor mixer are read
  EXPECT_STREQ(s.headline, "Artist - Title");
  EXPECT_EQ(s.volume, 40);
}

TEST_F(WorkerCycleTest, TrackChangeShowsAtTheNextEvenCycle) {
  int app = OpenSpotify();
  Cycle();
  sim::SetTrack(app, 1);
  EXPECT_STREQ(Cycle().title, "Title");
  EXPECT_STREQ(Cycle().title, "Second");
}

TEST_F(WorkerCycleTest, CoverIsTriedOnSecondToSixthReadsOnly) {
  int app = OpenSpotify();
  for (int cycle = 0; cycle < 24; ++cycle) {
    Cycle();
    int reads = cycle / 2 + 1;
    int expected = reads < 2 ? 0 : (reads > 6 ? 5 : reads - 1);
    EXPECT_EQ(art_log.covers, expected) << "cycle " << cycle;
  }
  sim::SetTrack(app, 1);  // a new track_key starts the tries over
  for (int cycle = 24; cycle < 36; ++cycle) Cycle();
  EXPECT_EQ(art_log.covers, 10);
  EXPECT_EQ(art_log.backdrops, 0);
}

TEST_F(WorkerCycleTest, FoundCoverEndsTriesAndMakesOneBackdrop) {
  OpenSpotify();
  art_log.cover_result = "/art/art-1-cover.png";
  for (int cycle = 0; cycle < 12; ++cycle) {
    MediaSnapshot s = Cycle();
    bool found = cycle >= 2;
    EXPECT_STREQ(s.cover_path, found ? "/art/art-1-cover.png" : "") << "cycle " << cycle;
    EXPECT_STREQ(s.backdrop_path, found ? "/art/art-1-cover.png.bg" : "") << "cycle " << cycle;
  }
  EXPECT_EQ(art_log.covers, 1);
  EXPECT_EQ(art_log.backdrops, 1);
}

// A new track_key empties both pictures at once: the new track shows none until its own cover
// arrives on a later read, never the old track's.
TEST_F(WorkerCycleTest, NewTrackDropsTheOldCoverAndBackdrop) {
  int app = OpenSpotify();
  art_log.cover_result = "/art/first.png";
  for (int cycle = 0; cycle < 4; ++cycle) Cycle();
  ASSERT_STREQ(ReadSnapshot().cover_path, "/art/first.png");
  art_log.cover_result = "/art/second.png";
  sim::SetTrack(app, 1);
  struct Step {
    const char* cover;
    const char* backdrop;
  };
  const Step steps[] = {
      {"", ""},  // cycle 4 reads the change: no fetch in that cycle
      {"", ""},
      {"/art/second.png", "/art/second.png.bg"},  // the next read fetches
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    MediaSnapshot s = Cycle();
    EXPECT_STREQ(s.title, "Second") << "cycle " << 4 + i;
    EXPECT_STREQ(s.cover_path, steps[i].cover) << "cycle " << 4 + i;
    EXPECT_STREQ(s.backdrop_path, steps[i].backdrop) << "cycle " << 4 + i;
  }
  EXPECT_EQ(art_log.covers, 2);
  EXPECT_EQ(art_log.backdrops, 2);
}

// The backdrop is made once, in the cycle that got the cover, whether it then fails or the
// cycle fails with it: the cover stays, and no later read of the track makes it again.
TEST_F(WorkerCycleTest, BackdropIsMadeOnlyInTheCycleThatGotTheCover) {
  struct Case {
    const char* name;
    bool fails, throws;
  } cases[] = {
      {"backdrop gives no file", true, false},
      {"backdrop fails the cycle", false, true},
  };
  for (const Case& c : cases) {
    WorkerCycleTest::SetUp();
    state_ = WorkerState{};
    OpenSpotify();
    art_log.cover_result = "/art/c.png";
    art_log.backdrop_fails = c.fails;
    art_log.backdrop_throws = c.throws;
    Cycle();
    Cycle();
    MediaSnapshot got = Cycle();  // cycle 2: the cover arrives, the backdrop is tried
    if (c.throws) ExpectEmpty(got, c.name);
    MediaSnapshot s;
    for (int cycle = 3; cycle < 12; ++cycle) s = Cycle();
    EXPECT_EQ(art_log.covers, 1) << c.name;
    EXPECT_EQ(art_log.backdrops, 1) << c.name;
    EXPECT_STREQ(s.cover_path, "/art/c.png") << c.name;
    EXPECT_STREQ(s.backdrop_path, "") << c.name;
  }
}

// A cycle that fails after the cover was found keeps it: the next cycles show it without
// fetching it again.
TEST_F(WorkerCycleTest, FailedCycleKeepsTheCover) {
  OpenSpotify();
  art_log.cover_result = "/art/c.png";
  for (int cycle = 0; cycle < 4; ++cycle) Cycle();
  ASSERT_EQ(art_log.covers, 1);
  sim::InjectFault("Session.TryGetMediaPropertiesAsync", {.times = 1});
  ExpectEmpty(Cycle(), "failed read");  // cycle 4
  for (int cycle = 5; cycle < 8; ++cycle) {
    MediaSnapshot s = Cycle();
    EXPECT_STREQ(s.cover_path, "/art/c.png") << "cycle " << cycle;
    EXPECT_STREQ(s.backdrop_path, "/art/c.png.bg") << "cycle " << cycle;
  }
  EXPECT_EQ(art_log.covers, 1);
  EXPECT_EQ(art_log.backdrops, 1);
}

// A failed cycle loses only what it had taken before the failure: commands are taken after the
// session's app id, the volume request after the commands and the media properties.
TEST_F(WorkerCycleTest, FailedCycleKeepsWhatItHadNotTaken) {
  struct Case {
    const char* failing_call;
    bool commands_kept;  // the volume request is kept by every one of these failures
  };
  const Case cases[] = {
      {"Manager.RequestAsync", true},         {"Manager.GetSessions", true},
      {"Session.SourceAppUserModelId", true}, {"Session.TryPlayAsync", false},
      {"PlaybackInfo.PlaybackStatus", false}, {"Session.TryGetMediaPropertiesAsync", false},
      {"Properties.Artist", false},
  };
  for (const Case& c : cases) {
    WorkerCycleTest::SetUp();
    state_ = WorkerState{};
    OpenSpotify();
    carvox::PostPlay();
    carvox::PostNext();
    carvox::PostVolume(70);
    sim::InjectFault(c.failing_call, {});
    ExpectEmpty(Cycle(), c.failing_call);
    EXPECT_EQ(carvox::PeekCommands(),
              c.commands_kept ? carvox::kCommandPlay | carvox::kCommandNext : 0u)
        << c.failing_call;
    EXPECT_EQ(carvox::PeekVolumeRequest(), 70) << c.failing_call;
    EXPECT_FLOAT_EQ(sim::AudioLevel(audio_), 0.40f) << c.failing_call;
  }
}

// Only a playing app becomes the one last seen playing: a paused app that is controlled
// because nothing else is open must not take the preference from the app that played.
TEST_F(WorkerCycleTest, OnlyAPlayingAppBecomesTheLastPlaying) {
  int player = OpenApp(u"Player.exe", true, u"Tune");
  Cycle();
  sim::RemoveMediaApp(player);
  int browser = OpenApp(u"Browser.exe", false, u"Clip");
  EXPECT_STREQ(Cycle().app_name, "Browser");  // the only app, controlled while paused
  // Back, paused, behind the browser, which is also the system's current session: only the
  // memory of who played last can choose the player now.
  OpenApp(u"Player.exe", false, u"Tune");
  sim::SetCurrentSession(browser);
  MediaSnapshot s = Cycle();
  EXPECT_STREQ(s.app_name, "Player");
  EXPECT_EQ(carvox::platform::ToUtf8(carvox::LastPlayingApp()), "player.exe");
}

// The timeline runs on between the app's updates only while the app plays.
TEST_F(WorkerCycleTest, PositionAdvancesOnlyForAPlayingApp) {
  struct Case {
    const char* name;
    bool playing;
    int64_t position_ms;
  } cases[] = {{"paused", false, 30000}, {"playing", true, 35000}};
  for (const Case& c : cases) {
    WorkerCycleTest::SetUp();
    state_ = WorkerState{};
    sim::FreezeClock();
    int app = OpenSpotify();
    if (c.playing) sim::SetPlaybackStatus(app, carvox::platform::kPlaybackPlaying);
    sim::SetPositionMs(app, 30000);
    sim::SetTimelineUpdateIntervalMs(app, 60000);  // the app publishes no newer position
    sim::SetClockOffsetMs(5000);
    MediaSnapshot s = Cycle();
    EXPECT_EQ(s.status, c.playing ? SnapshotStatus::kPlaying : SnapshotStatus::kPaused) << c.name;
    EXPECT_EQ(s.position_ms, c.position_ms) << c.name;
  }
}

TEST_F(WorkerCycleTest, PathsTooLongForTheSnapshotAreLeftOutNotCut) {
  // 259 bytes fit the field with its terminator; 260 would be cut into a dead path.
  const std::string fits = "/" + std::string(254, 'a') + ".png";
  const std::string too_long = "/" + std::string(255, 'a') + ".png";
  struct Case {
    const char* name;
    std::string cover;
    bool shown;
  } cases[] = {{"259 bytes", fits, true}, {"260 bytes", too_long, false}};
  for (const Case& c : cases) {
    WorkerCycleTest::SetUp();
    state_ = WorkerState{};
    OpenSpotify();
    art_log.cover_result = c.cover;
    MediaSnapshot s;
    for (int cycle = 0; cycle < 3; ++cycle) s = Cycle();
    EXPECT_EQ(art_log.covers, 1) << c.name;
    EXPECT_EQ(std::string(s.cover_path), c.shown ? c.cover : "") << c.name;
    EXPECT_STREQ(s.backdrop_path, "") << c.name << ": its backdrop path is longer still";
    EXPECT_EQ(s.status, SnapshotStatus::kPaused) << c.name;
  }
}

TEST_F(WorkerCycleTest, CoverFailureCountsAsATryAndTheCycleGoesOn) {
  OpenSpotify();
  art_log.cover_throws = true;
  for (int cycle = 0; cycle < 16; ++cycle) {
    MediaSnapshot s = Cycle();
    EXPECT_EQ(s.status, SnapshotStatus::kPaused) << "cycle " << cycle;
  }
  EXPECT_EQ(art_log.covers, 5);
  EXPECT_NE(state_.manager, nullptr);
}

TEST_F(WorkerCycleTest, SameTitleInTwoAppsGivesTwoTrackKeys) {
  int chrome = OpenApp(u"Chrome", true);
  int firefox = OpenApp(u"Firefox", false);
  for (int cycle = 0; cycle < 4; ++cycle) Cycle();
  sim::SetPlaybackStatus(chrome, carvox::platform::kPlaybackPaused);
  sim::SetPlaybackStatus(firefox, carvox::platform::kPlaybackPlaying);
  for (int cycle = 0; cycle < 4; ++cycle) Cycle();
  std::set<std::string> keys(art_log.keys.begin(), art_log.keys.end());
  EXPECT_EQ(keys, (std::set<std::string>{"chrome\nBand - Song", "firefox\nBand - Song"}));
}

TEST_F(WorkerCycleTest, FailedCyclePublishesEmptyDropsManagerKeepsTheRest) {
  int app = OpenSpotify();
  Cycle();
  Cycle();
  ASSERT_NE(state_.manager, nullptr);
  carvox::PostNext();
  carvox::PostPrevious();
  sim::InjectFault("Session.TrySkipNextAsync", {.times = 1});
  ExpectEmpty(Cycle(), "failed cycle");
  EXPECT_EQ(state_.manager, nullptr);
  EXPECT_EQ(carvox::PeekCommands(), 0u);  // taken and lost with the failure
  EXPECT_EQ(state_.track_headline, "Artist - Title");
  EXPECT_EQ(state_.mixer_volume, 40);
  EXPECT_EQ(state_.cycle, 3);

  // The next cycle is odd and sees the same app: a new manager, and the session it gives is
  // read afresh (nothing tells it from another session of the app), but the mixer is not.
  sim::SetTrack(app, 1);
  sim::SetAudioLevel(audio_, 0.9f);
  sim::ClearCallCounts();
  MediaSnapshot s = Cycle();
  EXPECT_EQ(sim::CallCount("Manager.RequestAsync"), 1);
  EXPECT_EQ(s.status, SnapshotStatus::kPaused);
  EXPECT_STREQ(s.headline, "Artist - Second");
  EXPECT_EQ(s.volume, 40);
  EXPECT_TRUE(RequestedCommands().empty());
}

// A read that fails half-way must not leave the new title beside the old artist and headline
// for the cycles that do not read again.
TEST_F(WorkerCycleTest, FailedPropertiesReadKeepsTheWholeTrackFromBefore) {
  int app = OpenSpotify();
  Cycle();
  Cycle();
  sim::SetTrack(app, 1);
  sim::InjectFault("Properties.Artist", {.times = 1});
  ExpectEmpty(Cycle(), "failed read");
  EXPECT_EQ(state_.track_title, "Title");
  EXPECT_EQ(state_.track_artist, "Artist");
  EXPECT_EQ(state_.track_headline, "Artist - Title");
  // The next cycle reads the whole track again, as the failure let go of the session.
  MediaSnapshot s = Cycle();
  EXPECT_STREQ(s.title, "Second");
  EXPECT_STREQ(s.artist, "Artist");
  EXPECT_STREQ(s.headline, "Artist - Second");
}

TEST_F(WorkerCycleTest, AnyFailingCallFailsTheCycle) {
  const char* calls[] = {"Manager.RequestAsync",
                         "Manager.GetSessions",
                         "Session.SourceAppUserModelId",
                         "PlaybackInfo.PlaybackStatus",
                         "Session.TryGetMediaPropertiesAsync",
                         "Properties.Title",
                         "Properties.Artist"};
  for (const char* call : calls) {
    sim::ResetDesktop();
    state_ = WorkerState{};
    OpenSpotify();
    sim::InjectFault(call, {});
    ExpectEmpty(Cycle(), call);
    EXPECT_EQ(state_.manager, nullptr) << call;
  }
}

TEST_F(WorkerCycleTest, ManagerIsRequestedOnceAndKept) {
  OpenSpotify();
  for (int cycle = 0; cycle < 5; ++cycle) Cycle();
  EXPECT_EQ(sim::CallCount("Manager.RequestAsync"), 1);
}

TEST_F(WorkerCycleTest, MissingServiceFailsEveryCycleAtTheNormalPace) {
  OpenSpotify();
  sim::InjectFault("Manager.RequestAsync", {.code = carvox::platform::kErrorClassNotRegistered});
  for (int cycle = 0; cycle < 3; ++cycle) ExpectEmpty(Cycle(), "no service");
  EXPECT_EQ(sim::CallCount("Manager.RequestAsync"), 3);
}

TEST_F(WorkerCycleTest, NoSessionDropsCommandsAndKeepsVolumeRequest) {
  carvox::PostPlay();
  carvox::PostVolume(55);
  ExpectEmpty(Cycle(), "no app");
  EXPECT_EQ(carvox::PeekCommands(), 0u);
  EXPECT_EQ(carvox::PeekVolumeRequest(), 55);

  OpenSpotify();
  MediaSnapshot s = Cycle();
  EXPECT_TRUE(RequestedCommands().empty());
  EXPECT_EQ(s.volume, 55);
  EXPECT_FLOAT_EQ(sim::AudioLevel(audio_), 0.55f);
  EXPECT_EQ(carvox::PeekVolumeRequest(), -1);
}

TEST_F(WorkerCycleTest, OnlyGameSessionIsNoSession) {
  OpenApp(u"Rockstar.Victory_x1!Game", true);
  carvox::PostPause();
  ExpectEmpty(Cycle(), "game only");
  EXPECT_TRUE(RequestedCommands().empty());
}

TEST_F(WorkerCycleTest, CommandReachesTheAppAndItsStatusShows) {
  OpenSpotify();
  Cycle();
  carvox::PostPlay();
  MediaSnapshot s = Cycle();
  EXPECT_EQ(RequestedCommands(), std::vector<std::string>{"play"});
  EXPECT_EQ(s.status, SnapshotStatus::kPlaying);
  EXPECT_EQ(carvox::platform::ToUtf8(carvox::LastPlayingApp()), "spotify.exe");
}

TEST_F(WorkerCycleTest, TimelineFailureCostsOnlyThePosition) {
  OpenSpotify();
  sim::InjectFault("Session.GetTimelineProperties", {});
  MediaSnapshot s = Cycle();
  EXPECT_EQ(s.status, SnapshotStatus::kPaused);
  EXPECT_EQ(s.position_ms, -1);
  EXPECT_EQ(s.duration_ms, -1);
  EXPECT_NE(state_.manager, nullptr);
}

TEST_F(WorkerCycleTest, StopFlagEndsBeforeTheCycleAndPublishesNothing) {
  OpenSpotify();
  Cycle();
  carvox::RequestStop();
  EXPECT_FALSE(RunCycle(state_, kCountingArt));
  EXPECT_EQ(state_.manager, nullptr);
  EXPECT_EQ(ReadSnapshot().status, SnapshotStatus::kPaused);
  EXPECT_EQ(state_.cycle, 1);
}

TEST_F(WorkerCycleTest, ApartmentFailureEndsTheWorkerWithItsText) {
  OpenSpotify();
  sim::InjectFault("System.EnterWorkerApartment", {});
  carvox::RunMediaWorker();
  MediaSnapshot s = ReadSnapshot();
  EXPECT_EQ(s.status, SnapshotStatus::kNone);
  EXPECT_STREQ(s.headline, "media session unavailable");
  EXPECT_EQ(sim::CallCount("Manager.RequestAsync"), 0);
  EXPECT_EQ(sim::CallCount("System.LeaveWorkerApartment"), 0);
}

}  // namespace
}  // namespace carvox_test
