// The frame tick allocates nothing: global operator new and delete are replaced here with
// counting versions, switched on only around a run of frames. Game thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "game/manual_controls.h"
#include "game_fixture.h"
#include "platform/sim/sim_desktop.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* Allocate(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t align) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  std::size_t a = static_cast<std::size_t>(align);
  std::size_t rounded = (size + a - 1) / a * a;
  void* p = std::aligned_alloc(a, rounded == 0 ? a : rounded);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return AllocateAligned(size, align);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace carvox_test {
namespace {

using carvox::controller;
using carvox::settings;
using namespace carvox::platform;

// Host slots that only count: the recording FakeHost keeps strings and would allocate itself.
struct CountingHost {
  HostApi api{};
  int logs = 0;
  int notices = 0;
  int slider_sets = 0;

  CountingHost() {
    api.size = kHostApiMinimumSize;
    api.user_data = this;
    api.log = [](void* user, int, const char*) { ++static_cast<CountingHost*>(user)->logs; };
    api.show_notice = [](void* user, const char*) { ++static_cast<CountingHost*>(user)->notices; };
    api.set_slider = [](void* user, uint32_t, int) {
      ++static_cast<CountingHost*>(user)->slider_sets;
    };
  }
};

struct RunRecord {
  uint32_t commands = 0;
  int window_sizes_seen = 0;
  int pad_reads = 0;
};

// Two seconds of a car at 60 frames a second per pass: the radio goes off and on, the
// player leaves and gets back in, the worker's snapshot changes track, status and volume,
// the pad presses play, next and previous, and the window changes size.
RunRecord RunFrames(const carvox::MediaSnapshot (&snapshots)[4], int window, int passes) {
  RunRecord record;
  float last_width = controller.screen_w;
  for (int frame = 0; frame < passes * 120; ++frame) {
    if (frame % 30 == 0) carvox::PublishSnapshot(snapshots[(frame / 30) % 4]);
    if (frame % 45 == 0) vicehook::Game().radio = (frame / 45) % 2 == 0 ? 255 : 7;
    if (frame % 200 == 0) vicehook::Game().in_vehicle = (frame / 200) % 3 != 2;
    if (frame % 150 == 0) carvox::sim::SetWindowSize(window, 1280 + (frame / 150) % 2 * 640, 720);
    static const uint16_t kPadCycle[] = {0, kPadRightStick, kPadRightStick | kPadUp,
                                         kPadRightStick | kPadRight, kPadRightStick | kPadLeft};
    vicehook::SetPadButtons(kPadCycle[(frame / 7) % 5]);
    carvox::FrameTick(nullptr, 1.0 / 60.0);
    record.commands |= carvox::TakeCommands();
    if (controller.screen_w != last_width) {
      ++record.window_sizes_seen;
      last_width = controller.screen_w;
    }
  }
  record.pad_reads = vicehook::PadReads();
  return record;
}

class FrameAllocationTest : public GameTest {};

TEST_F(FrameAllocationTest, FramesAllocateNothingWhetherRefreshingOrProbingTheWindow) {
  CountingHost counting_host;
  controller.host = &counting_host.api;
  controller.volume_item = 15;
  settings.play_on = carvox::PlayOn::kRadioOff;
  settings.pad_buttons = carvox::PadButtonMode::kStickAndDpad;
  UseHookPad();
  int window = carvox::sim::AddWindow({1920, 1080});
  ASSERT_GE(window, 0);

  carvox::MediaSnapshot snapshots[4];
  using enum carvox::SnapshotStatus;
  const carvox::SnapshotStatus statuses[] = {kPaused, kPlaying, kNone, kPlaying};
  const char* headlines[] = {"Artist - One", "Artist - Two", "", "Other - Three"};
  for (int i = 0; i < 4; ++i) {
    carvox::ResetSnapshot(snapshots[i]);
    snapshots[i].status = statuses[i];
    carvox::CopyText(snapshots[i].app_name, statuses[i] != kNone ? "Spotify" : "");
    carvox::CopyText(snapshots[i].headline, headlines[i]);
    snapshots[i].volume = statuses[i] != kNone ? 30 + 10 * i : -1;
    if (statuses[i] != kNone) {
      snapshots[i].position_ms = 1000 * i;
      snapshots[i].duration_ms = 200000;
      snapshots[i].taken_at_ms = carvox::platform::TickCount64();
    }
  }
  InCar(255);
  // One warm-up pass lets one-time work (a texture made once, a first log line) happen.
  RunFrames(snapshots, window, 1);
  vicehook::ClearNatives();
  vicehook::ClearDraws();

  allocations.store(0);
  counting.store(true);
  RunRecord record = RunFrames(snapshots, window, 10);
  counting.store(false);

  EXPECT_EQ(allocations.load(), 0);
  // The run did what it claims: refreshes, probes, rules, pad and host calls all happened.
  EXPECT_EQ(record.commands, carvox::kCommandPlay | carvox::kCommandPause | carvox::kCommandNext |
                                 carvox::kCommandPrevious);
  EXPECT_GE(record.window_sizes_seen, 2);
  EXPECT_GT(record.pad_reads, 1000);
  EXPECT_GT(vicehook::Natives().size(), 300u);
  EXPECT_GT(counting_host.logs, 1);
  EXPECT_GT(counting_host.notices, 0);
  EXPECT_GT(counting_host.slider_sets, 1);
  EXPECT_GT(vicehook::Draws().size(), 0u) << "the card was shown during the run";
}

}  // namespace
}  // namespace carvox_test
