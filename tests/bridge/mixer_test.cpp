// The bridge's mixer against a real sound server (PulseAudio, and PipeWire through
// pipewire-pulse with mpv on its pulse and its native output): which process a stream is, and
// the level a set leaves, whatever the server answers in between. The test's thread runs the
// mixer's loop.
#include "mixer.h"

#include <gtest/gtest.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/real_desktop/real_desktop.h"
#include "support/real_desktop/sound_setups.h"

namespace carvox_test {
namespace {

using carvox::bridge::Mixer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class MixerOn : public ::testing::TestWithParam<SoundSetup> {
 protected:
  void SetUp() override {
    CARVOX_START_REAL_DESKTOP_WITH(
        d, {.sound_server = GetParam().server, .player_output = GetParam().output});
    desktop_ = std::move(d);
    desktop_->ApplyToThisProcess();
    loop_ = pa_mainloop_new();
    mixer_ = std::make_unique<Mixer>(
        pa_mainloop_get_api(loop_), [this] { OnChanged(); },
        [](const std::string& line) { ADD_FAILURE() << "mixer notice: " << line; });
  }
  void TearDown() override {
    mixer_.reset();
    if (loop_) pa_mainloop_free(loop_);
  }

  // Runs the mixer's loop until `done` holds or `bound` passes; whether it held.
  bool Spin(const std::function<bool()>& done, milliseconds bound = milliseconds(10000)) {
    const auto end = Clock::now() + bound;
    while (!done()) {
      if (Clock::now() >= end) return false;
      if (pa_mainloop_prepare(loop_, 20000) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return false;
    }
    return true;
  }

  std::vector<uint32_t> StreamsOf(pid_t pid) {
    std::vector<uint32_t> streams;
    for (const auto& [index, input] : mixer_->inputs())
      if (input.pid == pid) streams.push_back(index);
    return streams;
  }
  int Percent(pid_t pid) {
    std::optional<float> level = mixer_->Level(StreamsOf(pid));
    return level ? static_cast<int>(std::lround(*level * 100.0f)) : -1;
  }
  // The level pactl lists for the player's stream.
  int ListedPercent(pid_t pid) {
    for (const SinkInput& input : desktop_->SinkInputs())
      if (input.pid == pid) return input.volume_percent;
    return -1;
  }
  void SetElsewhere(pid_t pid, int percent) {
    for (const SinkInput& input : desktop_->SinkInputs())
      if (input.pid == pid)
        desktop_->Run({"pactl", "set-sink-input-volume", std::to_string(input.index),
                       std::to_string(percent) + "%"});
  }

  pid_t StartPlayer(const std::string& title) {
    const std::string track = desktop_->MakeTrack({.title = title, .seconds = 120});
    EXPECT_FALSE(track.empty()) << desktop_->last_error();
    const pid_t pid = desktop_->StartPlayer({track});
    EXPECT_GT(pid, 0) << desktop_->last_error();
    return pid;
  }

  void OnChanged() {
    if (watched_ > 0) seen_.push_back(Percent(watched_));
  }

  std::unique_ptr<RealDesktop> desktop_;
  pa_mainloop* loop_ = nullptr;
  std::unique_ptr<Mixer> mixer_;
  pid_t watched_ = 0;
  std::vector<int> seen_;  // the watched player's level at each change the mixer reported
};

INSTANTIATE_TEST_SUITE_P(SoundServers, MixerOn, ::testing::ValuesIn(kSoundSetups),
                         [](const auto& info) { return std::string(info.param.name); });

// A stream is its process's whether its own properties say so or only its client's do, for a
// player there before the mixer connects and one that comes after.
TEST_P(MixerOn, NamesEachStreamsProcess) {
  const pid_t first = StartPlayer("First");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(RealDesktop::WaitFor([&] { return ListedPercent(first) >= 0; }));
  mixer_->Connect();
  ASSERT_TRUE(Spin([&] { return mixer_->settled() && !StreamsOf(first).empty(); }))
      << "the first player's stream has no process";
  EXPECT_TRUE(mixer_->ready());
  const bool native = GetParam().Native();
  for (uint32_t index : StreamsOf(first))
    EXPECT_EQ(mixer_->inputs().at(index).own_pid == 0, native) << "stream " << index;

  const pid_t second = StartPlayer("Second");
  ASSERT_GT(second, 0);
  ASSERT_TRUE(Spin([&] { return !StreamsOf(second).empty(); }))
      << "the later player's stream has no process";
  // Each stream is one process's.
  const std::vector<uint32_t> firsts = StreamsOf(first);
  for (uint32_t index : StreamsOf(second))
    EXPECT_EQ(std::count(firsts.begin(), firsts.end(), index), 0) << "stream " << index;
}

// Each set answers its own level, and no report after it shows the level before it, under
// load; pactl agrees at the end of each.
TEST_P(MixerOn, ASetLevelIsNeverUndoneByAStaleRead) {
  const pid_t mpv = StartPlayer("Held");
  ASSERT_GT(mpv, 0);
  ASSERT_TRUE(RealDesktop::WaitFor([&] { return ListedPercent(mpv) >= 0; }));
  SetElsewhere(mpv, 100);
  mixer_->Connect();
  ASSERT_TRUE(Spin([&] { return !StreamsOf(mpv).empty() && Percent(mpv) == 100; }));
  BusyLoops load;
  watched_ = mpv;
  int before = 100;
  for (int target : {30, 90, 55, 20, 75, 40}) {
    std::optional<int> answered;
    seen_.clear();
    mixer_->SetLevel(StreamsOf(mpv), target / 100.0f, [&](bool ok, float level) {
      answered = ok ? static_cast<int>(std::lround(level * 100.0f)) : -1;
    });
    ASSERT_TRUE(Spin([&] { return answered.has_value(); })) << "no answer to " << target;
    EXPECT_EQ(*answered, target) << "the set's answer";
    // What the server reports over the next moments, until pactl lists the level too.
    ASSERT_TRUE(Spin([&] { return ListedPercent(mpv) == target; })) << "pactl, " << target;
    Spin([] { return false; }, milliseconds(300));
    EXPECT_EQ(Percent(mpv), target);
    EXPECT_EQ(std::count(seen_.begin(), seen_.end(), before), 0)
        << "the level before " << target << " (" << before << ") came back";
    before = target;
  }
}

// A level set in the desktop's mixer is reported: at once when it is a new one, and after the
// hold when it is the very level a set of ours replaced.
TEST_P(MixerOn, ALevelSetElsewhereIsReported) {
  const pid_t mpv = StartPlayer("Elsewhere");
  ASSERT_GT(mpv, 0);
  ASSERT_TRUE(RealDesktop::WaitFor([&] { return ListedPercent(mpv) >= 0; }));
  SetElsewhere(mpv, 100);
  mixer_->Connect();
  ASSERT_TRUE(Spin([&] { return !StreamsOf(mpv).empty() && Percent(mpv) == 100; }));
  bool answered = false;
  mixer_->SetLevel(StreamsOf(mpv), 0.5f, [&](bool, float) { answered = true; });
  ASSERT_TRUE(Spin([&] { return answered && ListedPercent(mpv) == 50; }));

  SetElsewhere(mpv, 25);
  EXPECT_TRUE(Spin([&] { return Percent(mpv) == 25; }, milliseconds(2000)))
      << "a new level set elsewhere waits; the mixer shows " << Percent(mpv);

  answered = false;
  mixer_->SetLevel(StreamsOf(mpv), 0.6f, [&](bool, float) { answered = true; });
  ASSERT_TRUE(Spin([&] { return answered && ListedPercent(mpv) == 60; }));
  SetElsewhere(mpv, 25);  // the level our set replaced
  EXPECT_TRUE(Spin([&] { return Percent(mpv) == 25; }, milliseconds(10000)))
      << "the mixer still shows " << Percent(mpv);
}

}  // namespace
}  // namespace carvox_test
