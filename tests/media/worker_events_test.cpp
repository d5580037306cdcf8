// The worker and the system's change events: what it subscribes to and when it moves or
// removes them, the wait that events end as their pace allows, and art awaits that a posted
// command cuts short. Test thread, plus the threads a test starts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/worker.h"
#include "media_fixture.h"
#include "shared/media_state.h"

namespace carvox_test {
namespace {

namespace sim = carvox::sim;
using carvox::MediaSnapshot;
using carvox::ReadSnapshot;
using carvox::RunCycle;
using carvox::SnapshotStatus;
using carvox::WorkerState;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::string NoCover(carvox::platform::MediaProperties&, const std::string&) {
  return {};
}
std::string NoBackdrop(const std::string&) {
  return {};
}
const carvox::ArtCalls kNoArt = {NoCover, NoBackdrop};

int64_t SteadyMs() {
  return std::chrono::duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

class WorkerEventsTest : public MediaTest {
 protected:
  // A cycle that sees every event raised before it.
  MediaSnapshot Cycle(const carvox::ArtCalls& art = kNoArt) {
    EXPECT_TRUE(sim::FlushEvents());
    EXPECT_TRUE(RunCycle(state_, art));
    return ReadSnapshot();
  }
  static int OpenTwoTrackApp(const std::u16string& app_id) {
    return sim::AddMediaApp(app_id, {Track(u"First", u"Band"), Track(u"Second", u"Band")});
  }
  WorkerState state_;
};

TEST_F(WorkerEventsTest, SubscribesToTheManagerAndTheControlledSession) {
  int spotify = OpenTwoTrackApp(u"Spotify.exe");
  Cycle();
  EXPECT_EQ(sim::EventSubscriptionCount(), 5);
  EXPECT_EQ(sim::CallCount("Manager.AddSessionsChanged"), 1);
  for (int i = 0; i < 3; ++i) Cycle();
  EXPECT_EQ(sim::EventSubscriptionCount(), 5) << "kept while the same app is controlled";
  EXPECT_EQ(sim::CallCount("Session.AddPlaybackInfoChanged"), 1);

  EXPECT_TRUE(sim::FlushEvents());
  carvox::TakeSessionEvents();
  sim::SetTrack(spotify, 1);
  EXPECT_TRUE(sim::FlushEvents());
  EXPECT_EQ(carvox::PeekSessionEvents(), carvox::kEventMediaProperties | carvox::kEventTimeline);
}

TEST_F(WorkerEventsTest, SessionHandlersFollowTheControlledApp) {
  int spotify = OpenTwoTrackApp(u"Spotify.exe");
  int chrome = OpenTwoTrackApp(u"Chrome");
  Cycle();
  sim::SetPlaybackStatus(chrome, carvox::platform::kPlaybackPlaying);  // now Chrome is chosen
  EXPECT_STREQ(Cycle().app_name, "Chrome");
  EXPECT_EQ(sim::EventSubscriptionCount(), 5) << "the old session's handlers were removed";

  EXPECT_TRUE(sim::FlushEvents());
  carvox::TakeSessionEvents();
  sim::SetTrack(spotify, 1);
  EXPECT_TRUE(sim::FlushEvents());
  EXPECT_EQ(carvox::PeekSessionEvents(), 0u) << "Spotify is no longer listened to";
  sim::SetTrack(chrome, 1);
  EXPECT_TRUE(sim::FlushEvents());
  EXPECT_NE(carvox::PeekSessionEvents() & carvox::kEventMediaProperties, 0u);
}

TEST_F(WorkerEventsTest, SessionHandlersFollowTheSessionAlsoWithinOneApp) {
  struct Case {
    const char* name;
    // Makes another session of the app the controlled one; returns the new and the old app id.
    std::pair<int, int> (*change)(int first);
  };
  const Case cases[] = {
      {"the app reopens its session",
       [](int first) {
         sim::RemoveMediaApp(first);
         return std::pair{OpenTwoTrackApp(u"Chrome"), -1};
       }},
      {"a second tab of the browser plays",
       [](int first) {
         int second = OpenTwoTrackApp(u"Chrome");
         sim::SetPlaybackStatus(second, carvox::platform::kPlaybackPlaying);
         return std::pair{second, first};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ResetDesktop();
    state_ = WorkerState{};
    int first = OpenTwoTrackApp(u"Chrome");
    Cycle();
    const auto [now, before] = c.change(first);
    Cycle();
    EXPECT_EQ(sim::EventSubscriptionCount(), 5) << "one session's handlers, the manager's";
    Cycle();
    EXPECT_EQ(sim::EventSubscriptionCount(), 5) << "kept while that session is controlled";

    EXPECT_TRUE(sim::FlushEvents());
    carvox::TakeSessionEvents();
    if (before >= 0) {
      sim::SetTrack(before, 1);
      EXPECT_TRUE(sim::FlushEvents());
      EXPECT_EQ(carvox::PeekSessionEvents(), 0u) << "the first session is no longer listened to";
    }
    sim::SetTrack(now, 1);
    EXPECT_TRUE(sim::FlushEvents());
    EXPECT_NE(carvox::PeekSessionEvents() & carvox::kEventMediaProperties, 0u);
    carvox::RequestStop();
    EXPECT_FALSE(RunCycle(state_, kNoArt));
    carvox::ResetStopAndCommands();
    EXPECT_EQ(sim::EventSubscriptionCount(), 0);
  }
}

// Whenever another session is followed, the first snapshot that names it carries its own
// texts and timeline, read in that cycle, with the app's events reported or not; the cycle is
// an odd one, which would not read the properties for a session it already follows.
TEST_F(WorkerEventsTest, ANewlyFollowedSessionsFirstSnapshotCarriesItsOwnTexts) {
  struct Case {
    const char* name;
    // Makes another session the controlled one (the first is app `first`); returns it.
    int (*change)(int first);
    bool empty_cycles_between;  // the old session closes and the desktop is empty a while
  };
  const Case cases[] = {
      {"a second player of the app plays",
       [](int) {
         int second = sim::AddMediaApp(u"mpv", {Track(u"Two", u"Second Band", 90000)});
         sim::SetPlaybackStatus(second, carvox::platform::kPlaybackPlaying);
         return second;
       },
       false},
      {"the app reopens with a new track at once",
       [](int first) {
         sim::RemoveMediaApp(first);
         return sim::AddMediaApp(u"mpv", {Track(u"Two", u"Second Band", 90000)});
       },
       false},
      {"the app reopens with a new track later",
       [](int) { return sim::AddMediaApp(u"mpv", {Track(u"Two", u"Second Band", 90000)}); }, true},
      {"another app plays",
       [](int) {
         int other = sim::AddMediaApp(u"Chrome", {Track(u"Two", u"Second Band", 90000)});
         sim::SetPlaybackStatus(other, carvox::platform::kPlaybackPlaying);
         return other;
       },
       false},
  };
  for (const bool events_on : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (events_on ? ", events on" : ", events off"));
      sim::ResetDesktop();
      ResetModuleState();
      state_ = WorkerState{};
      sim::SetManagerEventsStopped(!events_on);
      const int first = sim::AddMediaApp(u"mpv", {Track(u"One", u"First Band", 200000)});
      sim::SetAppEventsStopped(first, !events_on);
      sim::SetPositionMs(first, 30000);
      EXPECT_STREQ(Cycle().title, "One");
      if (c.empty_cycles_between) {
        sim::RemoveMediaApp(first);
        EXPECT_EQ(Cycle().status, SnapshotStatus::kNone);
        EXPECT_EQ(Cycle().status, SnapshotStatus::kNone);
      }
      ASSERT_EQ(state_.cycle % 2, 1) << "the next cycle would not read for a known session";
      const int now = c.change(first);
      sim::SetAppEventsStopped(now, !events_on);
      const MediaSnapshot s = Cycle();
      EXPECT_STREQ(s.title, "Two");
      EXPECT_STREQ(s.artist, "Second Band");
      EXPECT_STREQ(s.headline, "Second Band - Two");
      EXPECT_EQ(s.duration_ms, 90000) << "its own timeline";
      EXPECT_LT(s.position_ms, 30000) << "not the first session's position";
    }
  }
}

TEST_F(WorkerEventsTest, EveryEndOfControlRemovesItsHandlers) {
  struct Case {
    const char* name;
    void (*end)(int app);
    int left;  // handlers left after the next cycle
  };
  const Case cases[] = {
      {"the app closes: the manager's stay", [](int app) { sim::RemoveMediaApp(app); }, 2},
      {"a failed cycle drops the manager",
       [](int) {
         sim::InjectFault("Session.TryPlayAsync", {});
         carvox::PostPlay();
       },
       0},
      {"a failed manager request", [](int) { sim::InjectFault("Manager.GetSessions", {}); }, 0},
  };
  for (const Case& c : cases) {
    sim::ResetDesktop();
    state_ = WorkerState{};
    int app = OpenTwoTrackApp(u"Spotify.exe");
    Cycle();
    ASSERT_EQ(sim::EventSubscriptionCount(), 5) << c.name;
    c.end(app);
    Cycle();
    EXPECT_EQ(sim::EventSubscriptionCount(), c.left) << c.name;
  }
}

TEST_F(WorkerEventsTest, StopRemovesEveryHandlerEvenWhenRemovesFail) {
  OpenTwoTrackApp(u"Spotify.exe");
  Cycle();
  ASSERT_EQ(sim::EventSubscriptionCount(), 5);
  carvox::RequestStop();
  EXPECT_FALSE(RunCycle(state_, kNoArt));
  EXPECT_EQ(sim::EventSubscriptionCount(), 0);
  EXPECT_EQ(state_.manager, nullptr);

  // A remove that fails is absorbed: the others still go.
  carvox::ResetStopAndCommands();
  state_ = WorkerState{};
  Cycle();
  ASSERT_EQ(sim::EventSubscriptionCount(), 5);
  sim::InjectFault("Session.RemovePlaybackInfoChanged", {});
  carvox::RequestStop();
  EXPECT_FALSE(RunCycle(state_, kNoArt));
  EXPECT_EQ(sim::EventSubscriptionCount(), 1);
}

TEST_F(WorkerEventsTest, FailedAddsAreAbsorbedAndTheCycleGoesOn) {
  const char* adds[] = {"Manager.AddCurrentSessionChanged", "Manager.AddSessionsChanged",
                        "Session.AddTimelinePropertiesChanged", "Session.AddPlaybackInfoChanged",
                        "Session.AddMediaPropertiesChanged"};
  for (const char* add : adds) {
    sim::ResetDesktop();
    state_ = WorkerState{};
    OpenTwoTrackApp(u"Spotify.exe");
    sim::InjectFault(add, {});
    MediaSnapshot s = Cycle();
    EXPECT_EQ(s.status, SnapshotStatus::kPaused) << add;
    EXPECT_STREQ(s.title, "First") << add;
    EXPECT_EQ(sim::EventSubscriptionCount(), 4) << add;
    carvox::RequestStop();
    EXPECT_FALSE(RunCycle(state_, kNoArt));
    EXPECT_EQ(sim::EventSubscriptionCount(), 0) << add;
    carvox::ResetStopAndCommands();
  }
}

TEST_F(WorkerEventsTest, NewPropertiesReportedByTheAppAreReadInTheNextCycle) {
  // Cycle 1 is odd: without the app's report it keeps the properties of cycle 0.
  for (bool events : {true, false}) {
    sim::ResetDesktop();
    state_ = WorkerState{};
    carvox::TakeSessionEvents();
    int app = OpenTwoTrackApp(u"Spotify.exe");
    Cycle();
    sim::SetAppEventsStopped(app, !events);
    sim::SetTrack(app, 1);
    EXPECT_STREQ(Cycle().title, events ? "Second" : "First") << "events " << events;
  }
}

TEST_F(WorkerEventsTest, EventPaceDueTimes) {
  using carvox::EventWakeDueMs;
  const carvox::EventPace fresh;
  const carvox::EventPace resting{.rest_until_ms = 1100, .timeline_wake_ms = 500};
  struct Case {
    const char* name;
    carvox::EventPace pace;
    uint32_t events;
    int64_t due;
  };
  const Case cases[] = {
      {"playback while resting", resting, carvox::kEventPlaybackInfo, 1100},
      {"sessions while resting", resting, carvox::kEventSessions, 1100},
      {"timeline alone: a second after the last timeline wake", resting, carvox::kEventTimeline,
       1500},
      {"timeline alone: never within the rest",
       {.rest_until_ms = 1100, .timeline_wake_ms = -5000},
       carvox::kEventTimeline,
       1100},
      {"timeline with properties: the rest alone", resting,
       carvox::kEventTimeline | carvox::kEventMediaProperties, 1100},
  };
  for (const Case& c : cases) EXPECT_EQ(EventWakeDueMs(c.pace, c.events), c.due) << c.name;
  EXPECT_LT(EventWakeDueMs(fresh, carvox::kEventTimeline), SteadyMs()) << "a fresh worker";
  EXPECT_LT(EventWakeDueMs(fresh, carvox::kEventPlaybackInfo), SteadyMs()) << "a fresh worker";
}

TEST_F(WorkerEventsTest, WaitEndsOnAnEventAndOnAPostButNotOnAnEventNotYetDue) {
  // A pending event that is due ends even a minute's wait at once.
  carvox::NoteSessionEvent(carvox::kEventPlaybackInfo);
  EXPECT_TRUE(carvox::WaitBetweenCycles(state_, 60000));
  EXPECT_TRUE(state_.woken_by_events);
  EXPECT_FALSE(state_.woken_by_timeline);

  // Timeline events alone, a moment after a timeline wake: the pace runs out first.
  carvox::TakeSessionEvents();
  state_.woken_by_events = false;
  state_.pace.timeline_wake_ms = SteadyMs() + 60000;
  carvox::NoteSessionEvent(carvox::kEventTimeline);
  EXPECT_FALSE(carvox::WaitBetweenCycles(state_, 30));
  EXPECT_EQ(carvox::PeekSessionEvents(), carvox::kEventTimeline) << "left for the cycle";
  EXPECT_FALSE(state_.woken_by_events) << "the wait ran out";

  // A post is never held back by the events' pace.
  carvox::PostPause();
  EXPECT_TRUE(carvox::WaitBetweenCycles(state_, 60000));
}

TEST_F(WorkerEventsTest, ALoneChangeWakesAtOnceAndOnlyACycleThatEventsWokeEarnsTheRest) {
  // The same 50 ms wait with an event pending before it: ended by the event after a polling or
  // posted cycle, run out after a cycle that events woke (its rest is 100 ms).
  struct Case {
    const char* name;
    bool woken_by_events;
    bool woken_by_timeline;
    bool wakes;
  };
  const Case cases[] = {
      {"after a polling cycle", false, false, true},
      {"after a cycle that events woke", true, false, false},
      {"after a cycle that the timeline's slow pace woke", true, true, true},
  };
  for (const Case& c : cases) {
    carvox::TakeSessionEvents();
    state_.woken_by_events = c.woken_by_events;
    state_.woken_by_timeline = c.woken_by_timeline;
    carvox::NoteSessionEvent(carvox::kEventMediaProperties);
    EXPECT_EQ(carvox::WaitBetweenCycles(state_, 50), c.wakes) << c.name;
  }
  carvox::TakeSessionEvents();
}

TEST_F(WorkerEventsTest, OnlyPollingCyclesCountForTheSlowerReads) {
  OpenTwoTrackApp(u"Spotify.exe");
  Cycle();
  ASSERT_EQ(state_.cycle, 1);
  struct Case {
    const char* name;
    bool woken_early;
    int64_t since_last_counted_ms;
    int32_t counted;
  };
  const Case cases[] = {
      {"the wait ran out", false, 0, 1},
      {"woken early within the pace", true, 0, 0},
      {"woken early a pace after the last counted cycle", true, carvox::kCyclePaceMs, 1},
  };
  for (const Case& c : cases) {
    const int32_t before = state_.cycle;
    state_.woken_early = c.woken_early;
    // Within the pace: the last counted cycle ended "in a minute", so no clock can catch up.
    state_.poll_end_ms =
        c.since_last_counted_ms > 0 ? SteadyMs() - c.since_last_counted_ms : SteadyMs() + 60000;
    Cycle();
    EXPECT_EQ(state_.cycle - before, c.counted) << c.name;
  }
  // A post and an event both end the wait early.
  carvox::PostNext();
  EXPECT_TRUE(carvox::WaitBetweenCycles(state_, 60000));
  EXPECT_TRUE(state_.woken_early);
  EXPECT_FALSE(state_.woken_by_events);
  carvox::TakeCommands();
  EXPECT_FALSE(carvox::WaitBetweenCycles(state_, 1));
  EXPECT_FALSE(state_.woken_early);
}

TEST_F(WorkerEventsTest, AStormOfEventsLeavesRestAfterEveryCycleHoweverLongItTakes) {
  std::atomic<bool> storming{true};
  std::atomic<uint32_t> kind{carvox::kEventPlaybackInfo};
  std::thread storm([&] {
    while (storming.load()) {
      carvox::NoteSessionEvent(kind.load());
      std::this_thread::yield();
    }
  });
  // Cycles that take longer than the rest, as on a slow service. The wait's own stamps, not
  // the test's clock reads, which a loaded machine can delay: each wake comes no sooner than
  // the rest after the end of the cycle before it.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(carvox::WaitBetweenCycles(state_, 60000));
    if (i > 0) {
      EXPECT_GE(state_.pace.event_wake_ms, state_.pace.rest_until_ms) << i;
    }
    EXPECT_TRUE(state_.woken_by_events);
    carvox::TakeSessionEvents();
    std::this_thread::sleep_for(milliseconds(150));  // the cycle
  }

  kind.store(carvox::kEventTimeline);
  carvox::TakeSessionEvents();
  std::vector<int64_t> wakes;
  // The storm may note one playback event more after the switch: the first wake of this
  // round may be its; the later ones are the timeline's alone.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(carvox::WaitBetweenCycles(state_, 60000));
    wakes.push_back(state_.pace.timeline_wake_ms);
    if (i > 0) {
      EXPECT_TRUE(state_.woken_by_timeline) << "a timeline wake";
      EXPECT_EQ(state_.pace.timeline_wake_ms, state_.pace.event_wake_ms) << "a timeline wake";
    }
    carvox::TakeSessionEvents();
  }
  storming.store(false);
  storm.join();
  for (size_t i = 1; i < wakes.size(); ++i)
    EXPECT_GE(wakes[i] - wakes[i - 1], carvox::kTimelineWakeMs) << i;
}

TEST_F(WorkerEventsTest, AWorkerStoppedDuringItsWaitLeavesNoHandlerBehind) {
  char pattern[] = "/tmp/carvox-events-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_tmpdir = saved != nullptr ? saved : "";
  setenv("TMPDIR", pattern, 1);
  OpenTwoTrackApp(u"Spotify.exe");
  std::thread worker(carvox::RunMediaWorker);
  // The handlers are added before the first snapshot is published.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (ReadSnapshot().status == SnapshotStatus::kNone && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  EXPECT_EQ(sim::EventSubscriptionCount(), 5);
  carvox::RequestStop();
  worker.join();
  EXPECT_EQ(sim::EventSubscriptionCount(), 0);
  if (saved_tmpdir.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }
  std::filesystem::remove_all(pattern);
}

// --- Art awaits that a command cuts short --------------------------------------------------

// Awaits the thumbnail stream as the art cache does.
std::string AwaitThumbnail(carvox::platform::MediaProperties& properties, const std::string&) {
  auto reference = properties.Thumbnail();
  carvox::AwaitResult(*reference->OpenReadAsync());
  return "cover.png";
}
std::string BackdropOf(const std::string& cover) {
  return cover + ".bg";
}
const carvox::ArtCalls kAwaitingArt = {AwaitThumbnail, BackdropOf};

TEST_F(WorkerEventsTest, CommandPostedWhileTheThumbnailHangsEndsTheTryWithoutCountingIt) {
  int app = sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 200000, {0x89, 0x50, 1, 2}}});
  sim::SetAppEventsStopped(app, true);  // the cover tries then follow the cycle's parity alone
  sim::InjectFault("StreamReference.OpenReadAsync", {.kind = sim::FaultKind::kHang});
  Cycle(kAwaitingArt);  // sees the track: no try
  Cycle(kAwaitingArt);  // odd: no read
  ASSERT_EQ(state_.art_tries, 1);

  const int opens = sim::CallCount("StreamReference.OpenReadAsync");
  std::thread cycle([&] { RunCycle(state_, kAwaitingArt); });
  // The post lands while the cycle awaits the stream, which would otherwise hold it 5 s.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (sim::CallCount("StreamReference.OpenReadAsync") == opens && Clock::now() < deadline)
    std::this_thread::yield();
  carvox::PostPlay();
  cycle.join();
  EXPECT_EQ(state_.art_tries, 1) << "the cut try is given back";
  MediaSnapshot cut = ReadSnapshot();
  EXPECT_EQ(cut.status, SnapshotStatus::kPaused) << "the cycle still published";
  EXPECT_STREQ(cut.cover_path, "");
  EXPECT_EQ(carvox::PeekCommands(), carvox::kCommandPlay) << "left for the next cycle";

  sim::ClearFault("StreamReference.OpenReadAsync");
  MediaSnapshot next = Cycle(kAwaitingArt);
  EXPECT_EQ(RequestedCommands(), std::vector<std::string>{"play"});
  EXPECT_EQ(next.status, SnapshotStatus::kPlaying);
  EXPECT_STREQ(next.cover_path, "cover.png") << "the try that was given back";
  EXPECT_STREQ(next.backdrop_path, "cover.png.bg");
  EXPECT_EQ(state_.art_tries, 2);
}

TEST_F(WorkerEventsTest, AChangedStatusIsPublishedBeforeTheArtStepThatHangs) {
  int app = sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 200000, {0x89, 0x50, 1, 2}}});
  sim::SetAppEventsStopped(app, true);
  sim::InjectFault("StreamReference.OpenReadAsync", {.kind = sim::FaultKind::kHang});
  Cycle(kAwaitingArt);  // sees the track: no try
  Cycle(kAwaitingArt);  // odd: no read
  carvox::PostPlay();
  const uint32_t play = carvox::PostedCommandSequence();
  const int opens = sim::CallCount("StreamReference.OpenReadAsync");
  std::thread cycle([&] { RunCycle(state_, kAwaitingArt); });
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (sim::CallCount("StreamReference.OpenReadAsync") == opens && Clock::now() < deadline)
    std::this_thread::yield();
  // The cycle now awaits the stream, up to 5 s; the game side already sees the Play's answer.
  const MediaSnapshot early = ReadSnapshot();
  carvox::RequestStop();
  cycle.join();
  carvox::ResetStopAndCommands();
  EXPECT_EQ(early.status, SnapshotStatus::kPlaying);
  EXPECT_TRUE(carvox::Answers(early.command_seq, play));
  EXPECT_STREQ(early.title, "Song");
  EXPECT_GE(early.duration_ms, 0) << "the whole snapshot, timeline included";
}

TEST_F(WorkerEventsTest, CommandPostedDuringASlowStepWaitsForThatStepAlone) {
  struct Case {
    const char* name;
    const char* slow_call;
    int nth;                // the call of the cycle that the post lands in (after its commands)
    bool reads_properties;  // whether the cut cycle still made the properties read
  };
  // The app is newly followed, so even a cut cycle reads its texts before the snapshot that
  // first names it.
  const Case cases[] = {
      {"the status read", "Session.GetPlaybackInfo", 2, true},
      {"the properties read", "Session.TryGetMediaPropertiesAsync", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetModuleState();
    state_ = WorkerState{};
    OpenApp(u"Spotify.exe", false);
    // Long enough that the post lands inside it even on a loaded machine; nothing is timed.
    sim::InjectFault(c.slow_call,
                     {.kind = sim::FaultKind::kSlow, .times = c.nth, .delay_ms = 1500});
    std::thread cycle([&] { RunCycle(state_, kNoArt); });
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (sim::CallCount(c.slow_call) < c.nth && Clock::now() < deadline)
      std::this_thread::yield();
    carvox::PostPlay();
    const uint32_t play = carvox::PostedCommandSequence();
    cycle.join();
    sim::ClearFault(c.slow_call);

    // The cycle ended after the slow call: none of its later steps ran, nothing counted.
    EXPECT_TRUE(RequestedCommands().empty());
    EXPECT_EQ(carvox::PeekCommands(), carvox::kCommandPlay);
    EXPECT_EQ(sim::CallCount("Session.TryGetMediaPropertiesAsync"), c.reads_properties ? 1 : 0)
        << "the later steps";
    EXPECT_EQ(sim::CallCount("Mixer.GetSessionEnumerator"), 0);
    EXPECT_EQ(state_.art_tries, 0) << "no cover try";
    EXPECT_EQ(state_.cycle, 0) << "its slower reads are still owed";
    const MediaSnapshot cut = ReadSnapshot();
    EXPECT_EQ(cut.status, SnapshotStatus::kPaused) << "it published what it had";
    EXPECT_STREQ(cut.title, c.reads_properties ? "Song" : "");

    // The next cycle starts at once, sends the Play first and makes the reads it owed.
    EXPECT_TRUE(carvox::WaitBetweenCycles(state_, 60000));
    EXPECT_TRUE(RunCycle(state_, kNoArt));
    EXPECT_EQ(RequestedCommands(), std::vector<std::string>{"play"});
    const MediaSnapshot next = ReadSnapshot();
    EXPECT_EQ(next.status, SnapshotStatus::kPlaying);
    EXPECT_TRUE(carvox::Answers(next.command_seq, play));
    EXPECT_STREQ(next.title, "Song");
    EXPECT_EQ(sim::CallCount("Mixer.GetSessionEnumerator"), 1);
    EXPECT_EQ(state_.art_tries, 1);
    EXPECT_EQ(state_.cycle, 1);
  }
}

TEST_F(WorkerEventsTest, VolumeRequestDuringASlowStepIsSetByTheNextCycleWhateverComesAfter) {
  sim::AddProcess(10, u"C:\\Users\\p\\AppData\\Roaming\\Spotify\\Spotify.exe");
  const int audio = sim::AddAudioSession(10, 0.40f);
  OpenApp(u"Spotify.exe", false);
  sim::InjectFault("Session.TryGetMediaPropertiesAsync",
                   {.kind = sim::FaultKind::kSlow, .times = 2, .delay_ms = 1500});
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  // Each cycle's properties read is slow, and a new request lands in each.
  auto cycle_with_post = [&](int nth, int percent) {
    std::thread cycle([&] { RunCycle(state_, kNoArt); });
    while (sim::CallCount("Session.TryGetMediaPropertiesAsync") < nth && Clock::now() < deadline)
      std::this_thread::yield();
    carvox::PostVolume(percent);
    cycle.join();
  };

  cycle_with_post(1, 70);
  EXPECT_EQ(sim::CallCount("Mixer.GetSessionEnumerator"), 0) << "ended before the mixer";
  EXPECT_FLOAT_EQ(sim::AudioLevel(audio), 0.40f);
  EXPECT_EQ(carvox::PeekVolumeRequest(), 70);

  // The cycle after one that ended early runs to its end: a stream of requests still reaches
  // the mixer, the newest first.
  cycle_with_post(2, 20);
  const uint32_t newest = carvox::PostedVolumeSequence();
  EXPECT_FLOAT_EQ(sim::AudioLevel(audio), 0.20f);
  EXPECT_EQ(carvox::PeekVolumeRequest(), -1);
  const MediaSnapshot s = ReadSnapshot();
  EXPECT_EQ(s.volume, 20);
  EXPECT_TRUE(carvox::Answers(s.volume_seq, newest));
}

// --- Covers at the polling's pace ------------------------------------------------------------

// The art each fetch found (the first byte of the app's thumbnail names its track), under the
// key it was fetched for.
struct Fetched {
  std::string key;
  int art;  // -1: no art published
};
std::vector<Fetched> fetched;

std::string RecordCover(carvox::platform::MediaProperties& properties, const std::string& key) {
  auto reference = properties.Thumbnail();
  if (!reference) {
    fetched.push_back({key, -1});
    return {};
  }
  auto stream = carvox::AwaitResult(*reference->OpenReadAsync());
  const auto& bytes = dynamic_cast<sim::SimStream&>(*stream).Bytes();
  fetched.push_back({key, bytes.empty() ? -1 : bytes[0]});
  return "cover-" + std::to_string(bytes[0]) + ".png";
}
const carvox::ArtCalls kRecordingArt = {RecordCover, BackdropOf};

TEST_F(WorkerEventsTest, EveryTrackGetsItsOwnCoverWhateverTheEventsBeforeItsArt) {
  // The app changes track and reports new properties several times before it publishes the
  // new track's art, having kept the previous track's (or none) until then.
  struct Case {
    const char* name;
    bool events;
    bool keeps_previous_art;
  };
  const Case cases[] = {
      {"art late, events on", true, false},
      {"art late, events off", false, false},
      {"previous art kept a moment, events on", true, true},
      {"previous art kept a moment, events off", false, true},
  };
  const std::vector<uint8_t> art_a = {1, 0x50}, art_b = {2, 0x50};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::ResetDesktop();
    carvox::TakeSessionEvents();
    state_ = WorkerState{};
    carvox::PublishFailure("");
    fetched.clear();
    int app = sim::AddMediaApp(u"Spotify.exe",
                               {{u"A", u"Band", 200000, art_a}, {u"B", u"Band", 200000, {}}});
    sim::SetAppEventsStopped(app, !c.events);
    // One turn of the worker's loop: a cycle that pending events woke early (within the
    // polling's pace, so it counts for no slower read), else a polling one.
    auto turn = [&] {
      ASSERT_TRUE(sim::FlushEvents());
      state_.woken_early = state_.woken_by_events = carvox::PeekSessionEvents() != 0;
      if (state_.woken_early) state_.poll_end_ms = SteadyMs() + 60000;
      ASSERT_TRUE(RunCycle(state_, kRecordingArt));
    };
    for (int i = 0; i < 4 && ReadSnapshot().cover_path[0] == 0; ++i) turn();
    ASSERT_STREQ(ReadSnapshot().cover_path, "cover-1.png");

    sim::SetTrackThumbnail(app, 1, c.keeps_previous_art ? art_a : std::vector<uint8_t>{});
    sim::SetTrack(app, 1);
    // Within one polling pace the app reports its properties five more times (with events
    // on, each wakes a cycle); then it publishes the art.
    for (int i = 0; i < 6; ++i) {
      if (c.events) turn();
      sim::SetTrackThumbnail(app, 1, c.keeps_previous_art ? art_a : std::vector<uint8_t>{});
    }
    turn();
    sim::SetTrackThumbnail(app, 1, art_b);
    for (int i = 0; i < 16 && std::string(ReadSnapshot().cover_path) != "cover-2.png"; ++i) turn();
    EXPECT_STREQ(ReadSnapshot().title, "B");
    EXPECT_STREQ(ReadSnapshot().cover_path, "cover-2.png");
    for (const Fetched& f : fetched) {
      const bool track_b = f.key.ends_with("\nBand - B");
      EXPECT_TRUE(f.art == -1 || f.art == (track_b ? 2 : 1))
          << f.key << " got the art of " << f.art;
    }
  }
}

}  // namespace
}  // namespace carvox_test
