// The game side against a real worker cycle that runs on a thread of its own: a snapshot the
// worker built before it took the player's request never undoes the request (the Volume
// slider, the play/pause toggle, the play rules). Test thread as the game thread, plus one
// worker thread per cycle.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "game/manual_controls.h"
#include "game/volume_items.h"
#include "game_fixture.h"
#include "media/worker.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"

namespace carvox_test {
namespace {

namespace sim = carvox::sim;
using carvox::controller;
using carvox::settings;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kSliderItem = 9;
constexpr uint32_t kSpotifyPid = 4100;

std::string NoCover(carvox::platform::MediaProperties&, const std::string&) {
  return {};
}
std::string NoBackdrop(const std::string&) {
  return {};
}
const carvox::ArtCalls kNoArt = {NoCover, NoBackdrop};

class StaleSnapshotTest : public GameTest {
 protected:
  void SetUp() override {
    GameTest::SetUp();
    app_ = sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 200000, {}}});
    sim::AddProcess(kSpotifyPid, u"C:\\Users\\p\\AppData\\Roaming\\Spotify\\Spotify.exe");
    audio_ = sim::AddAudioSession(kSpotifyPid, 0.7f);
    controller.volume_item = kSliderItem;
  }
  void TearDown() override {
    if (cycle_.joinable()) cycle_.join();
    carvox::RequestStop();
    carvox::RunCycle(worker_, kNoArt);  // removes the handlers
    GameTest::TearDown();
  }

  void Cycle() { ASSERT_TRUE(carvox::RunCycle(worker_, kNoArt)); }

  // Starts a cycle on the worker's thread and returns once it has taken the posted commands
  // and the volume request and reads the timeline, the last step before it publishes; that
  // read is slow, as on a busy service, so the game thread acts while the cycle runs.
  void StartCycleAndAwaitItsLastStep() {
    sim::InjectFault("Session.GetTimelineProperties",
                     {.kind = sim::FaultKind::kSlow, .times = 1, .delay_ms = 100});
    const int before = sim::CallCount("Session.GetTimelineProperties");
    cycle_ = std::thread([this] { carvox::RunCycle(worker_, kNoArt); });
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (sim::CallCount("Session.GetTimelineProperties") == before && Clock::now() < deadline)
      std::this_thread::yield();
    ASSERT_GT(sim::CallCount("Session.GetTimelineProperties"), before);
  }
  // Once the cycle has published.
  void JoinCycle() { cycle_.join(); }

  std::vector<int> SliderMoves() const {
    std::vector<int> out;
    for (const auto& [item, value] : host.slider_sets)
      if (item == kSliderItem) out.push_back(value);
    return out;
  }

  int app_ = 0;
  int audio_ = 0;
  carvox::WorkerState worker_;
  std::thread cycle_;
};

TEST_F(StaleSnapshotTest, ASliderMoveIsNotUndoneAndVolumeUpCountsFromTheMovedToValue) {
  Cycle();
  Refresh();
  ASSERT_EQ(controller.known_volume, 70);
  host.slider_sets.clear();

  // The cycle already took the (empty) volume request when the player moves the slider; the
  // snapshot it then publishes still carries the old level.
  StartCycleAndAwaitItsLastStep();
  carvox::VolumeSliderChanged(30);
  JoinCycle();
  ASSERT_EQ(carvox::ReadSnapshot().volume, 70) << "the stale snapshot the refresh reads";
  Refresh();
  EXPECT_EQ(controller.known_volume, 30);
  EXPECT_EQ(SliderMoves(), std::vector<int>{}) << "the slider never snaps back";

  carvox::StepVolume(+10);
  EXPECT_EQ(carvox::PeekVolumeRequest(), 40);
  Cycle();
  EXPECT_FLOAT_EQ(sim::AudioLevel(audio_), 0.4f);
  Refresh();
  EXPECT_EQ(controller.known_volume, 40);
  EXPECT_EQ(SliderMoves(), std::vector<int>{40}) << "Volume Up's own move, then its read-back";

  // A change made in the mixer still reaches the slider, within the mixer's slower pace.
  sim::SetAudioLevel(audio_, 0.55f);
  for (int i = 0; i < 4 && carvox::ReadSnapshot().volume != 55; ++i) Cycle();
  Refresh();
  EXPECT_EQ(controller.known_volume, 55);
  EXPECT_EQ(SliderMoves(), (std::vector<int>{40, 55}));
}

TEST_F(StaleSnapshotTest, ASecondToggleWhileTheWorkerRunsTheFirstUndoesIt) {
  Cycle();
  carvox::MenuPlayPause(nullptr);
  // The cycle takes the Play; the snapshot still reads paused when the player presses again.
  StartCycleAndAwaitItsLastStep();
  ASSERT_EQ(carvox::ReadSnapshot().status, SnapshotStatus::kPaused);
  carvox::MenuPlayPause(nullptr);
  JoinCycle();
  Cycle();
  EXPECT_EQ(sim::PlaybackStatusOf(app_), carvox::platform::kPlaybackPaused);
  std::vector<std::string> requests;
  for (const sim::MediaRequest& r : sim::Requests()) requests.push_back(r.command);
  EXPECT_EQ(requests, (std::vector<std::string>{"play", "pause"}));
}

TEST_F(StaleSnapshotTest, GettingOutBeforeThePlayIsAnsweredStillPauses) {
  settings.play_on = carvox::PlayOn::kRadioOff;
  settings.pause_on_exit = true;
  Cycle();
  InCar(kRadioOff);
  Refresh();
  ASSERT_EQ(carvox::PeekCommands(), carvox::kCommandPlay);
  // The Play is taken and sent; the player is out before its answer is published.
  StartCycleAndAwaitItsLastStep();
  InCar(kRadioStation7);
  Refresh();
  EXPECT_EQ(carvox::PeekCommands(), carvox::kCommandPause) << "the rule failed while playing";
  JoinCycle();
  Cycle();
  EXPECT_EQ(sim::PlaybackStatusOf(app_), carvox::platform::kPlaybackPaused);
  EXPECT_EQ(controller.game_snapshot.status, SnapshotStatus::kPlaying)
      << "the refresh on the way out showed the Play it had sent";
}

}  // namespace
}  // namespace carvox_test
