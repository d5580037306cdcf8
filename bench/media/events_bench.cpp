// What the system's change events buy: from an app's change to the published snapshot, from a
// late thumbnail to the published cover, the cost of an app that reports its timeline every
// 50 ms, each with events on (argument 1) and stopped (0, the polling backstop alone); and a
// command posted while the thumbnail stream hangs (argument 0) or is slow (1).
// Benchmark thread plus the worker thread it starts.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "art/images.h"
#include "bench_worker.h"
#include "platform/imaging.h"
#include "platform/system.h"

namespace {

using carvox_bench::Clock;
using carvox_bench::MsSince;
using carvox_bench::Percentile;
using std::chrono::milliseconds;
namespace sim = carvox::sim;
namespace platform = carvox::platform;

constexpr int kApp = 1;  // the first app a fresh desktop opens

// Waits (bounded by 5 s) until the published snapshot passes the check.
template <class Check>
bool AwaitSnapshot(Check check) {
  auto deadline = Clock::now() + milliseconds(5000);
  while (Clock::now() < deadline) {
    if (check(carvox::ReadSnapshot())) return true;
    std::this_thread::yield();
  }
  return false;
}

void StopEvents(int app, bool events) {
  sim::SetAppEventsStopped(app, !events);
  sim::SetManagerEventsStopped(!events);
}

// Somewhere in the worker's 400 ms pace, not in step with it.
void RandomPause(std::mt19937& random, int from_ms, int to_ms) {
  std::uniform_int_distribution<int> ms(from_ms, to_ms);
  std::this_thread::sleep_for(milliseconds(ms(random)));
}

void Report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["median_ms"] = Percentile(ms, 0.5);
  state.counters["p99_ms"] = Percentile(ms, 0.99);
  state.counters["max_ms"] = Percentile(ms, 1.0);
}

// From a change in the app (track, play, pause, close, open) to the snapshot showing it.
void BM_ChangeToSnapshot(benchmark::State& state) {
  const bool events = state.range(0) != 0;
  carvox_bench::RunningWorker worker([] {
    sim::AddMediaApp(u"Spotify.exe",
                     {{u"One", u"Band", 200000, {}}, {u"Two", u"Band", 200000, {}}});
  });
  int app = kApp;
  StopEvents(app, events);
  std::mt19937 random(7);
  std::vector<double> latencies_ms;
  int step = 0;
  for (auto _ : state) {
    RandomPause(random, 100, 600);
    auto changed = Clock::now();
    bool seen = false;
    switch (step++ % 5) {
      case 0: {
        const int track = 1 - sim::TrackOf(app);
        sim::SetTrack(app, track);
        const char* title = track == 0 ? "One" : "Two";
        seen = AwaitSnapshot(
            [&](const carvox::MediaSnapshot& s) { return std::string(s.title) == title; });
        break;
      }
      case 1:
        sim::SetPlaybackStatus(app, platform::kPlaybackPlaying);
        seen = AwaitSnapshot([](const carvox::MediaSnapshot& s) {
          return s.status == carvox::SnapshotStatus::kPlaying;
        });
        break;
      case 2:
        sim::SetPlaybackStatus(app, platform::kPlaybackPaused);
        seen = AwaitSnapshot([](const carvox::MediaSnapshot& s) {
          return s.status == carvox::SnapshotStatus::kPaused;
        });
        break;
      case 3:
        sim::RemoveMediaApp(app);
        seen = AwaitSnapshot([](const carvox::MediaSnapshot& s) {
          return s.status == carvox::SnapshotStatus::kNone;
        });
        break;
      default:
        app = sim::AddMediaApp(u"Spotify.exe",
                               {{u"One", u"Band", 200000, {}}, {u"Two", u"Band", 200000, {}}});
        sim::SetAppEventsStopped(app, !events);
        seen = AwaitSnapshot([](const carvox::MediaSnapshot& s) {
          return s.status != carvox::SnapshotStatus::kNone;
        });
        break;
    }
    const double ms = MsSince(changed);
    if (!seen) state.SkipWithError("the change never showed");
    latencies_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  Report(state, latencies_ms);
}
BENCHMARK(BM_ChangeToSnapshot)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

// A 300 x 300 PNG with some detail, as an app's thumbnail.
std::vector<uint8_t> ThumbnailBytes(const std::string& folder) {
  constexpr uint32_t kSide = 300;
  std::vector<uint8_t> pixels(kSide * kSide * 4);
  for (uint32_t y = 0; y < kSide; ++y) {
    for (uint32_t x = 0; x < kSide; ++x) {
      uint8_t* p = &pixels[(y * kSide + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y);
      p[1] = static_cast<uint8_t>(y * 3);
      p[2] = static_cast<uint8_t>((x ^ y) * 5);
      p[3] = 255;
    }
  }
  const std::string path = folder + "bench-thumbnail.png";
  platform::WriteBgraPng(platform::FromUtf8(path), kSide, kSide, pixels.data(), pixels.size());
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The art work of the cycle that gets the cover: the cover and the backdrop rendered from the
// raw file.
double RenderMs(const std::string& folder) {
  const std::u16string raw = platform::FromUtf8(folder + "bench-thumbnail.png");
  std::vector<double> ms;
  for (int i = 0; i < 9; ++i) {
    auto start = Clock::now();
    carvox::RenderCover(raw, platform::FromUtf8(folder + "bench-cover.png"));
    carvox::RenderBackdrop(platform::FromUtf8(folder + "bench-cover.png"),
                           platform::FromUtf8(folder + "bench-bg.png"));
    ms.push_back(MsSince(start));
  }
  return Percentile(ms, 0.5);
}

// From a thumbnail that the app publishes after the title to the cover in the snapshot.
void BM_LateThumbnailToCover(benchmark::State& state) {
  const bool events = state.range(0) != 0;
  constexpr int kTracks = 40;  // each a new track key, within the cover table's 64
  carvox_bench::RunningWorker worker([] {
    std::vector<sim::SimTrack> tracks;
    for (int i = 0; i < kTracks; ++i)
      tracks.push_back(
          {u"Track " + std::u16string(1, static_cast<char16_t>(u'A' + i)), u"Band", 200000, {}});
    sim::AddMediaApp(u"Spotify.exe", std::move(tracks));
  });
  StopEvents(kApp, events);
  const std::string folder = platform::ToUtf8(platform::TempDirectory());
  const std::vector<uint8_t> thumbnail = ThumbnailBytes(folder);
  std::mt19937 random(11);
  std::vector<double> latencies_ms;
  int track = 0;
  for (auto _ : state) {
    if (++track >= kTracks) {
      state.SkipWithError("out of tracks");
      break;
    }
    sim::SetTrack(kApp, track);
    const std::string title = "Track " + std::string(1, static_cast<char>('A' + track));
    if (!AwaitSnapshot([&](const carvox::MediaSnapshot& s) { return s.title == title; }))
      state.SkipWithError("the track never showed");
    RandomPause(random, 100, 600);
    auto arrived = Clock::now();
    sim::SetTrackThumbnail(kApp, track, thumbnail);
    const bool seen =
        AwaitSnapshot([](const carvox::MediaSnapshot& s) { return s.cover_path[0] != 0; });
    const double ms = MsSince(arrived);
    if (!seen) state.SkipWithError("the cover never showed");
    latencies_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  Report(state, latencies_ms);
  state.counters["render_ms"] = RenderMs(folder);
}
BENCHMARK(BM_LateThumbnailToCover)
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// A playing app that reports its timeline every 50 ms: the worker thread's CPU and its cycles.
void BM_TimelineStorm(benchmark::State& state) {
  const bool events = state.range(0) != 0;
  constexpr int kSeconds = 10;
  carvox_bench::RunningWorker worker([] {
    int app = sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 600000, {}}});
    sim::SetPlaybackStatus(app, platform::kPlaybackPlaying);
  });
  StopEvents(kApp, events);
  for (auto _ : state) {
    const int cycles_before = sim::CallCount("Session.GetTimelineProperties");
    const double cpu_before = worker.CpuSeconds();
    auto start = Clock::now();
    int reports = 0;
    while (Clock::now() - start < std::chrono::seconds(kSeconds)) {
      sim::SetPositionMs(kApp, sim::PositionMsOf(kApp));
      ++reports;
      std::this_thread::sleep_for(milliseconds(50));
    }
    const double wall = MsSince(start) / 1000.0;
    state.counters["worker_cpu_percent"] = 100.0 * (worker.CpuSeconds() - cpu_before) / wall;
    state.counters["cycles_per_s"] =
        (sim::CallCount("Session.GetTimelineProperties") - cycles_before) / wall;
    state.counters["reports_per_s"] = reports / wall;
  }
}
BENCHMARK(BM_TimelineStorm)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// From PostPlay (or PostPause) to the app's request while the worker awaits a thumbnail
// stream that never opens (0) or takes 3 s to deliver (1).
void BM_CommandWhileArtIsSlow(benchmark::State& state) {
  const bool slow = state.range(0) != 0;
  carvox_bench::RunningWorker worker([&] {
    std::vector<uint8_t> thumbnail(64, 0);
    thumbnail[0] = 0x89;
    thumbnail[1] = 0x50;
    sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 200000, thumbnail}});
    if (slow) {
      sim::SetThumbnailDelayMs(3000);
    } else {
      sim::InjectFault("StreamReference.OpenReadAsync", {.kind = sim::FaultKind::kHang});
    }
  });
  std::mt19937 random(5);
  std::vector<double> latencies_ms;
  int opens_seen = 0;
  bool play = true;
  for (auto _ : state) {
    // Until the worker starts another await on the stream.
    auto deadline = Clock::now() + milliseconds(10000);
    while (sim::CallCount("StreamReference.OpenReadAsync") == opens_seen && Clock::now() < deadline)
      std::this_thread::yield();
    opens_seen = sim::CallCount("StreamReference.OpenReadAsync");
    RandomPause(random, 0, 40);
    const double ms = carvox_bench::PostAndAwaitRequest(play, milliseconds(10000));
    play = !play;
    latencies_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  Report(state, latencies_ms);
}
BENCHMARK(BM_CommandWhileArtIsSlow)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace
