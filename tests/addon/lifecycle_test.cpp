// Init, shutdown, the worker thread and host event 5, driven through a recording host table.
// Host thread (the test plays the host), beside the worker threads that init starts.
#include "addon/lifecycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "game/controller_state.h"
#include "game/settings.h"
#include "hook/vicehook_control.h"
#include "media/session_choice.h"
#include "platform/sim/sim_calls.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "shared/media_state.h"
#include "shared/text.h"
#include "shared/worker_log.h"
#include "support/fake_host.h"
#include "support/module_state.h"
#include "support/thread_census.h"

namespace carvox {
namespace {

using carvox_test::LiveThreads;
using carvox_test::WorkerThreads;

// For a worker that ends by itself, without a join to wait for.
bool WorkerThreadEnds() {
  for (int i = 0; i < 2000 && WorkerThreads() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return WorkerThreads() == 0;
}

// For a lingering worker that ends by itself: it gives up its thread name first and marks its
// record ended after, so only the record says the next init need not wait.
bool LingeringRecordReleased() {
  for (int i = 0; i < 2000 && WorkerLingers(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !WorkerLingers();
}

std::atomic<int> body_runs{0};
std::atomic<bool> stop_seen_at_start{true};
std::atomic<uint32_t> commands_seen_at_start{~0u};
std::atomic<bool> stop_requested_by_own_stop{true};

void WaitForStop() {
  while (!StopRequested()) WaitForWake(100);
}

void RecordingBody() {
  stop_seen_at_start = StopRequested();
  commands_seen_at_start = PeekCommands();
  ++body_runs;
  WaitForStop();
}

void ThrowingBody() {
  ++body_runs;
  throw std::runtime_error("worker failure");
}

// A worker held in a call that takes long and cannot be cut short (a slow disk, a slow
// decode): it notices neither the stop nor anything else until the test lets it go.
std::mutex held_lock;
std::condition_variable held_changed;
bool held_released = false;
std::atomic<bool> held_body_done{false};

void HeldBody() {
  ++body_runs;
  std::unique_lock guard(held_lock);
  held_changed.wait(guard, [] { return held_released; });
  held_body_done = true;
}

void ReleaseHeldBody() {
  {
    std::lock_guard guard(held_lock);
    held_released = true;
  }
  held_changed.notify_all();
}

void SelfStoppingBody() {
  StopWorker();
  stop_requested_by_own_stop = StopRequested();
  ++body_runs;
  WaitForStop();
}

// Waits, with a bound, for the worker to publish a snapshot that satisfies `wanted`.
template <typename Wanted>
bool SnapshotBecomes(Wanted wanted) {
  for (int i = 0; i < 2000; ++i) {
    if (wanted(ReadSnapshot())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return wanted(ReadSnapshot());
}

bool BodyRan(int runs) {
  for (int i = 0; i < 2000 && body_runs.load() < runs; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return body_runs.load() >= runs;
}

class LifecycleTest : public ::testing::Test {
 protected:
  // A sanitizer runtime starts a helper thread of its own with the first thread it sees;
  // let that happen before any test counts threads.
  static void SetUpTestSuite() { std::thread(carvox_test::GiveUpThreadName).join(); }

  void SetUp() override {
    carvox_test::ResetModuleState();
    body_runs = 0;
    SetWorkerBodyForTesting(RecordingBody);
    // The thread counts below are exact only after a join: a stop that gives up on a worker
    // (its own tests below restore the real bound) must not depend on this machine's load.
    SetWorkerStopBoundForTesting(60000);
    ForgetModuleKeptForTesting();
    held_released = false;
    held_body_done = false;
    threads_before_ = LiveThreads();
    ASSERT_EQ(WorkerThreads(), 0);
  }
  void TearDown() override {
    ReleaseHeldBody();
    Shutdown();
    SetWorkerStopBoundForTesting(0);
    SetWorkerBodyForTesting(nullptr);
    SetWorkerStartFailsForTesting(false);
    ClearLastPlayingApp();  // the media side's own state, which ResetModuleState leaves
  }

  // Puts every runtime field off its load value, to see which ones init resets.
  static void DirtyController() {
    controller.prev_pad_buttons = 0x80;
    controller.volume_item = 77;
    controller.refresh_accum = 0.2;
    controller.rules_met = controller.rules_acted = true;
    controller.idle_notice_shown = controller.in_charge = true;
    controller.known_volume = 40;
    controller.in_vehicle = true;
    controller.frame_clock = 33.0;
    controller.card_until = 35.0;
    controller.preview_until = 36.0;
    controller.screen_w = 800.0f;
    controller.screen_h = 600.0f;
    controller.last_status = SnapshotStatus::kPlaying;
    CopyText(controller.playing_text, "Playing (Spotify)");
    CopyText(controller.title_text, "Artist - Song");
    CopyText(controller.radio_text, "Off");
    controller.game_snapshot.status = SnapshotStatus::kPlaying;
    settings.enabled = true;
    settings.size = 150;
  }

  carvox_test::FakeHost host_;
  int threads_before_ = 0;
};

TEST_F(LifecycleTest, ShortOrMissingTableIsRefusedAndNothingHappens) {
  struct Case {
    const char* name;
    uint32_t size;
    bool null_table;
  } cases[] = {{"319 bytes", 319, false}, {"0 bytes", 0, false}, {"null table", 320, true}};
  for (const Case& c : cases) {
    carvox_test::FakeHost host;
    host.api()->size = c.size;
    DirtyController();
    EXPECT_EQ(Init(c.null_table ? nullptr : host.api()), 5) << c.name;
    EXPECT_EQ(controller.host, nullptr) << c.name;
    EXPECT_FALSE(WorkerRunning()) << c.name;
    EXPECT_EQ(LiveThreads(), threads_before_) << c.name;
    EXPECT_EQ(WorkerThreads(), 0) << c.name;
    EXPECT_TRUE(host.items.empty()) << c.name;
    EXPECT_EQ(host.frame_registrations, 0) << c.name;
    EXPECT_TRUE(host.subscribed_events.empty()) << c.name;
    EXPECT_TRUE(host.logs.empty()) << c.name;
    // Not even the reset of the runtime state happens.
    EXPECT_TRUE(controller.rules_met) << c.name;
    EXPECT_EQ(controller.known_volume, 40) << c.name;
    EXPECT_EQ(controller.volume_item, 77u) << c.name;
  }
}

TEST_F(LifecycleTest, InitResetsOnlyThePlayRuleAndPadFields) {
  DirtyController();
  host_.api()->add_slider = nullptr;  // no Volume slider: volume_item must come out 0
  ASSERT_EQ(Init(host_.api()), 0);

  EXPECT_EQ(controller.host, host_.api());
  EXPECT_EQ(controller.prev_pad_buttons, 0);
  EXPECT_EQ(controller.volume_item, 0u);
  EXPECT_EQ(controller.refresh_accum, 0.0);
  EXPECT_FALSE(controller.rules_met);
  EXPECT_FALSE(controller.rules_acted);
  EXPECT_FALSE(controller.idle_notice_shown);
  EXPECT_FALSE(controller.in_charge);
  EXPECT_EQ(controller.known_volume, -1);

  EXPECT_TRUE(settings.enabled);
  EXPECT_EQ(settings.size, 150);
  EXPECT_TRUE(controller.in_vehicle);
  EXPECT_EQ(controller.frame_clock, 33.0);
  EXPECT_EQ(controller.card_until, 35.0);
  EXPECT_EQ(controller.preview_until, 36.0);
  EXPECT_EQ(controller.screen_w, 800.0f);
  EXPECT_EQ(controller.screen_h, 600.0f);
  EXPECT_EQ(controller.last_status, SnapshotStatus::kPlaying);
  EXPECT_EQ(controller.game_snapshot.status, SnapshotStatus::kPlaying);
  EXPECT_STREQ(controller.playing_text, "Playing (Spotify)");
  EXPECT_STREQ(controller.title_text, "Artist - Song");
  EXPECT_STREQ(controller.radio_text, "Off");
}

TEST_F(LifecycleTest, InitFindsTheHookPadEntryWithoutLogging) {
  controller.pad_state_fn = nullptr;
  ASSERT_EQ(Init(host_.api()), 0);
  ASSERT_NE(controller.pad_state_fn, nullptr);
  EXPECT_TRUE(host_.logs.empty());
  vicehook::SetPadButtons(0x1080);
  PadState pad{};
  EXPECT_NE(controller.pad_state_fn(&pad), 0);
  EXPECT_EQ(pad.buttons, 0x1080);
}

TEST_F(LifecycleTest, InitStartsOneWorkerWithStopClearedAndShutdownJoinsIt) {
  settings.enabled = true;
  ASSERT_EQ(Init(host_.api()), 0);
  ASSERT_TRUE(BodyRan(1));
  EXPECT_TRUE(WorkerRunning());
  EXPECT_FALSE(stop_seen_at_start.load());
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
  EXPECT_EQ(WorkerThreads(), 1);
  EXPECT_EQ(host_.frame_registrations, 1);
  EXPECT_EQ(host_.subscribed_events, std::vector<int>{5});

  Shutdown();
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(controller.host, nullptr);
  EXPECT_FALSE(WorkerRunning());
  EXPECT_TRUE(StopRequested());
  EXPECT_EQ(LiveThreads(), threads_before_);
  EXPECT_EQ(WorkerThreads(), 0);
}

TEST_F(LifecycleTest, InitAfterShutdownStartsAFreshWorkerWithNoStaleCommands) {
  ASSERT_EQ(Init(host_.api()), 0);
  Shutdown();
  // Posted while no worker runs, for instance from a menu button the host still shows.
  PostPlay();
  PostNext();
  PostVolume(30);

  carvox_test::FakeHost second;
  ASSERT_EQ(Init(second.api()), 0);
  ASSERT_TRUE(BodyRan(2));
  EXPECT_FALSE(stop_seen_at_start.load());
  EXPECT_EQ(commands_seen_at_start.load(), 0u);
  EXPECT_FALSE(StopRequested());
  // The volume request is the user's newest wish and survives a restart.
  EXPECT_EQ(PeekVolumeRequest(), 30);
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
  EXPECT_EQ(WorkerThreads(), 1);
  EXPECT_EQ(controller.host, second.api());
}

// Which app last played is the user's, not the worker's: a restart of the worker (Shutdown
// then Init, as the host does on a reload) keeps preferring it over the system's current one.
TEST_F(LifecycleTest, AppLastSeenPlayingSurvivesARestart) {
  SetWorkerBodyForTesting(nullptr);  // the real worker, on the simulated desktop
  ClearLastPlayingApp();
  const std::vector<sim::SimTrack> track = {{u"Song", u"Band", 200000, {}}};
  const int chrome = sim::AddMediaApp(u"Chrome", track);
  const int spotify = sim::AddMediaApp(u"Spotify.exe", track);
  sim::SetCurrentSession(chrome);
  auto shows = [](const char* app, SnapshotStatus status) {
    return [app, status](const MediaSnapshot& s) {
      return s.status == status && std::strcmp(s.app_name, app) == 0;
    };
  };

  // Both paused and nothing played yet: the current session is chosen.
  ASSERT_EQ(Init(host_.api()), 0);
  ASSERT_TRUE(SnapshotBecomes(shows("Chrome", SnapshotStatus::kPaused)));
  sim::SetPlaybackStatus(spotify, platform::kPlaybackPlaying);
  ASSERT_TRUE(SnapshotBecomes(shows("Spotify", SnapshotStatus::kPlaying)));
  Shutdown();

  sim::SetPlaybackStatus(spotify, platform::kPlaybackPaused);
  PublishSnapshot(kEmptySnapshot);  // so that only the new worker's choice can show
  carvox_test::FakeHost second;
  ASSERT_EQ(Init(second.api()), 0);
  EXPECT_TRUE(SnapshotBecomes(shows("Spotify", SnapshotStatus::kPaused)))
      << "the new worker chose " << ReadSnapshot().app_name;
  Shutdown();  // the worker's memory is read once no worker runs
  EXPECT_EQ(LastPlayingApp(), u"spotify.exe");
}

TEST_F(LifecycleTest, InitTwiceKeepsTheRunningWorker) {
  ASSERT_EQ(Init(host_.api()), 0);
  ASSERT_TRUE(BodyRan(1));
  PostPause();
  ASSERT_EQ(Init(host_.api()), 0);
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
  EXPECT_EQ(WorkerThreads(), 1);
  EXPECT_EQ(body_runs.load(), 1);
  // A second start would have cleared the command the game side just posted.
  EXPECT_EQ(PeekCommands(), kCommandPause);
  EXPECT_EQ(host_.frame_registrations, 2);
}

TEST_F(LifecycleTest, ShutdownWithoutInitOrTwiceOnlyClearsEnabledAndHost) {
  settings.enabled = true;
  controller.host = host_.api();
  Shutdown();
  EXPECT_FALSE(settings.enabled);
  EXPECT_EQ(controller.host, nullptr);
  EXPECT_FALSE(StopRequested());  // no worker, so no stop was requested

  ASSERT_EQ(Init(host_.api()), 0);
  Shutdown();
  Shutdown();
  EXPECT_FALSE(WorkerRunning());
  EXPECT_EQ(LiveThreads(), threads_before_);
  EXPECT_EQ(WorkerThreads(), 0);
}

TEST_F(LifecycleTest, WorkerThatThrowsEndsWithoutTakingTheProcessDown) {
  SetWorkerBodyForTesting(ThrowingBody);
  ASSERT_EQ(Init(host_.api()), 0);
  ASSERT_TRUE(BodyRan(1));
  EXPECT_TRUE(WorkerThreadEnds());
  EXPECT_EQ(LiveThreads(), threads_before_);
  Shutdown();
  EXPECT_FALSE(WorkerRunning());
}

TEST_F(LifecycleTest, StopFromTheWorkersOwnThreadIsRefused) {
  SetWorkerBodyForTesting(SelfStoppingBody);
  ASSERT_EQ(Init(host_.api()), 0);
  ASSERT_TRUE(BodyRan(1));
  EXPECT_FALSE(stop_requested_by_own_stop.load());
  EXPECT_TRUE(WorkerRunning());
  EXPECT_EQ(LiveThreads(), threads_before_ + 1);
  EXPECT_EQ(WorkerThreads(), 1);
  Shutdown();
  EXPECT_EQ(LiveThreads(), threads_before_);
  EXPECT_EQ(WorkerThreads(), 0);
}

TEST_F(LifecycleTest, WorkerThatCannotStartLeavesTheAddonInert) {
  SetWorkerStartFailsForTesting(true);
  EXPECT_EQ(Init(host_.api()), kInitFailed);
  EXPECT_EQ(controller.host, nullptr);
  EXPECT_FALSE(WorkerRunning());
  EXPECT_EQ(LiveThreads(), threads_before_);
  EXPECT_EQ(WorkerThreads(), 0);
  EXPECT_EQ(host_.frame_registrations, 0);
  EXPECT_TRUE(host_.subscribed_events.empty());
  EXPECT_TRUE(host_.items.empty());
  Shutdown();

  SetWorkerStartFailsForTesting(false);
  carvox_test::FakeHost second;
  EXPECT_EQ(Init(second.api()), 0);
  EXPECT_TRUE(WorkerRunning());
  EXPECT_FALSE(second.items.empty());
}

// A worker that does not end within the stop's bound is left to finish on its own: the stop
// returns, the module stays loaded, and no second worker starts beside it.
TEST_F(LifecycleTest, StopGivesUpOnAHeldWorkerAndTheNextInitWaitsForIt) {
  SetWorkerStopBoundForTesting(0);  // the real bound
  SetWorkerBodyForTesting(HeldBody);
  ASSERT_EQ(Init(host_.api()), 0);
  ASSERT_TRUE(BodyRan(1));

  Shutdown();
  EXPECT_FALSE(WorkerRunning());
  EXPECT_TRUE(WorkerLingers());
  EXPECT_TRUE(ModuleKeptLoaded());
  EXPECT_EQ(controller.host, nullptr);
  EXPECT_TRUE(StopRequested()) << "the held worker must still see its stop";

  // Still held: the next init waits its bound, then refuses, says why and registers nothing.
  carvox_test::FakeHost second;
  EXPECT_EQ(Init(second.api()), kInitFailed);
  EXPECT_EQ(controller.host, nullptr);
  EXPECT_FALSE(WorkerRunning());
  EXPECT_TRUE(StopRequested()) << "a refused start must not revive the held worker";
  EXPECT_EQ(body_runs.load(), 1);
  EXPECT_EQ(second.frame_registrations, 0);
  EXPECT_TRUE(second.items.empty());
  EXPECT_EQ(std::count(second.logs.begin(), second.logs.end(),
                       "carvox: the last media worker is still stopping, media control stays off"),
            1);
  Shutdown();  // nothing runs: returns at once

  // Once it has ended by itself, a new init starts a fresh worker.
  ReleaseHeldBody();
  ASSERT_TRUE(WorkerThreadEnds());
  EXPECT_TRUE(held_body_done.load());
  EXPECT_TRUE(LingeringRecordReleased());
  SetWorkerBodyForTesting(RecordingBody);
  carvox_test::FakeHost third;
  ASSERT_EQ(Init(third.api()), 0);
  ASSERT_TRUE(BodyRan(2));
  EXPECT_FALSE(stop_seen_at_start.load());
  EXPECT_EQ(WorkerThreads(), 1);
  Shutdown();
  EXPECT_EQ(WorkerThreads(), 0);
  EXPECT_EQ(LiveThreads(), threads_before_);
}

// The next init waits for a held worker that ends within its bound, instead of refusing.
TEST_F(LifecycleTest, InitWaitsForAHeldWorkerThatEndsMeanwhile) {
  SetWorkerStopBoundForTesting(50);
  SetWorkerBodyForTesting(HeldBody);
  ASSERT_EQ(Init(host_.api()), 0);
  ASSERT_TRUE(BodyRan(1));
  Shutdown();
  ASSERT_TRUE(WorkerLingers());

  SetWorkerStopBoundForTesting(60000);
  SetWorkerBodyForTesting(RecordingBody);
  std::thread releaser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ReleaseHeldBody();
    carvox_test::GiveUpThreadName();
  });
  carvox_test::FakeHost second;
  EXPECT_EQ(Init(second.api()), 0);
  releaser.join();
  EXPECT_TRUE(held_body_done.load()) << "the new worker started beside the held one";
  ASSERT_TRUE(BodyRan(2));
  EXPECT_FALSE(stop_seen_at_start.load());
  EXPECT_TRUE(second.logs.empty());
  Shutdown();
  EXPECT_EQ(WorkerThreads(), 0);
}

// Every synchronous call of the seam answers late (a slow disk, a slow service), with the
// worker inside one of them at the stop, as it starts and in its loop: the stop returns at its
// bound with the module kept loaded, the worker ends by itself once the call returns, and the
// next init runs a fresh worker.
TEST_F(LifecycleTest, StopWhileASynchronousCallIsSlowIsBoundedAndTheWorkerEndsByItself) {
  // A bound of its own, shorter than the real one, so the case runs quickly; the calls take
  // five times as long.
  constexpr uint32_t kBoundMs = 300;
  constexpr uint32_t kSlowMs = 5 * kBoundMs;
  struct Case {
    const char* name;
    bool in_loop;  // slow once the worker cycles, else from its first call on
  };
  for (const Case& c : {Case{"at start", false}, Case{"in its loop", true}}) {
    SCOPED_TRACE(c.name);
    carvox_test::ResetModuleState();
    ForgetModuleKeptForTesting();
    SetWorkerStopBoundForTesting(kBoundMs);
    SetWorkerBodyForTesting(nullptr);  // the real worker, on the simulated desktop
    sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 200000, {}}});
    auto make_slow = [] {
      for (std::string_view name : sim::kCallNames) {
        if (name.ends_with("Async")) continue;  // awaits end at a stop anyway
        sim::InjectFault(name, {sim::FaultKind::kSlow, 0, -1, kSlowMs});
      }
    };
    auto calls_made = [] {
      int total = 0;
      for (std::string_view name : sim::kCallNames) total += sim::CallCount(name);
      return total;
    };
    if (!c.in_loop) make_slow();
    carvox_test::FakeHost host;
    ASSERT_EQ(Init(host.api()), 0);
    if (c.in_loop) {
      ASSERT_TRUE(SnapshotBecomes(
          [](const MediaSnapshot& s) { return s.status != SnapshotStatus::kNone; }));
      make_slow();
    }
    // A call noted after the faults were set is one that now sleeps.
    const int before = c.in_loop ? calls_made() : 0;
    for (int i = 0; i < 4000 && calls_made() == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(calls_made(), before);
    PostPlay();

    Shutdown();
    EXPECT_FALSE(WorkerRunning());
    EXPECT_TRUE(WorkerLingers()) << "the stop waited for the slow call";
    EXPECT_TRUE(ModuleKeptLoaded());

    sim::ClearFaults();
    EXPECT_TRUE(WorkerThreadEnds());
    EXPECT_TRUE(LingeringRecordReleased());
    carvox_test::FakeHost next;
    PublishSnapshot(kEmptySnapshot);
    ASSERT_EQ(Init(next.api()), 0);
    EXPECT_TRUE(
        SnapshotBecomes([](const MediaSnapshot& s) { return s.status != SnapshotStatus::kNone; }));
    Shutdown();
    EXPECT_FALSE(WorkerLingers());
    EXPECT_EQ(WorkerThreads(), 0);
  }
}

// The worker never calls the host: a line it leaves (the bridge's reasons) reaches the host's
// log from the game thread's refresh, once per line left.
TEST_F(LifecycleTest, AWorkersLineReachesTheHostsLogOnceFromTheGameThread) {
  constexpr char kFirst[] =
      "carvox: the Linux bridge could not start (it sent no greeting in time); run "
      "./carvox-bridge --check in the game's folder";
  constexpr char kSecond[] =
      "carvox: the Linux bridge stopped (its connection ended); run ./carvox-bridge --check in "
      "the game's folder";
  ClearWorkerLogLine();
  ASSERT_EQ(Init(host_.api()), 0);
  const auto logged = [&](const char* line) {
    return std::count(host_.logs.begin(), host_.logs.end(), line);
  };
  PublishWorkerLogLine(kFirst);
  host_.Frame(0.1);  // no refresh yet: the line waits for one
  EXPECT_EQ(logged(kFirst), 0);
  for (int frame = 0; frame < 8; ++frame) host_.Frame(0.3);
  EXPECT_EQ(logged(kFirst), 1);
  PublishWorkerLogLine(kSecond);
  for (int frame = 0; frame < 8; ++frame) host_.Frame(0.3);
  EXPECT_EQ(logged(kFirst), 1);
  EXPECT_EQ(logged(kSecond), 1);
  EXPECT_EQ(std::count(host_.log_levels.begin(), host_.log_levels.end(), 0),
            static_cast<long>(host_.log_levels.size()));
  Shutdown();
}

TEST_F(LifecycleTest, NullSlotsAreSkipped) {
  carvox::platform::HostApi* api = host_.api();
  api->register_frame = nullptr;
  api->subscribe = nullptr;
  api->add_page = nullptr;
  api->add_section = nullptr;
  api->mark_item = nullptr;
  api->add_toggle = nullptr;
  ASSERT_EQ(Init(api), 0);
  EXPECT_TRUE(WorkerRunning());
  ASSERT_NE(host_.Item("Play On"), nullptr);
  EXPECT_EQ(host_.Item("Enabled"), nullptr);
  EXPECT_EQ(host_.Item("Play On")->page, 0u);
  EXPECT_NE(controller.volume_item, 0u);
}

TEST_F(LifecycleTest, StandDownTurnsTheControllerOffAndLeavesTheMediaAlone) {
  ASSERT_EQ(Init(host_.api()), 0);
  settings.enabled = true;
  controller.rules_met = controller.rules_acted = true;
  controller.idle_notice_shown = controller.in_charge = true;
  controller.in_vehicle = true;
  host_.Event5();
  EXPECT_FALSE(settings.enabled);
  EXPECT_FALSE(controller.rules_met);
  EXPECT_FALSE(controller.rules_acted);
  EXPECT_FALSE(controller.idle_notice_shown);
  EXPECT_FALSE(controller.in_charge);
  EXPECT_EQ(PeekCommands(), 0u);
  EXPECT_TRUE(controller.in_vehicle);
  EXPECT_TRUE(settings.pause_on_exit);
  EXPECT_TRUE(WorkerRunning());
  EXPECT_EQ(controller.host, host_.api());
}

}  // namespace
}  // namespace carvox
