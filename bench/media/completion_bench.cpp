// The simulated desktop's completion thread under a burst: N change events raised at once
// (a scenario's N steps in one frame), then one delayed operation behind them. Reports the
// time until that operation completes and its cost per queued event, which stays flat as N
// grows when each step of the queue costs log N (it grew with N while the queue was scanned).
// Benchmark thread plus the desktop's completion thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "platform/media_sessions.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"

namespace {

namespace sim = carvox::sim;
namespace platform = carvox::platform;
using Clock = std::chrono::steady_clock;

void BM_CompletionBehindABurstOfEvents(benchmark::State& state) {
  const int events = static_cast<int>(state.range(0));
  sim::ResetDesktop();
  const int app = sim::AddMediaApp(u"Spotify.exe", {{u"One", u"Band", 200000, {}}});
  sim::SetAsyncDelayMs(1);
  double total_ms = 0;
  for (auto _ : state) {
    if (!sim::FlushEvents()) state.SkipWithError("the events of the last round never drained");
    const auto start = Clock::now();
    for (int i = 0; i < events; ++i) {
      sim::SetPlaybackStatus(app,
                             i % 2 == 0 ? platform::kPlaybackPlaying : platform::kPlaybackPaused);
    }
    auto operation = platform::RequestSessionManagerAsync();
    const auto deadline = start + std::chrono::seconds(60);
    while (operation->Status() == platform::AsyncStatus::kStarted && Clock::now() < deadline) {
      std::this_thread::yield();
    }
    if (operation->Status() == platform::AsyncStatus::kStarted) {
      state.SkipWithError("the operation did not complete within 60 s");
      break;
    }
    total_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }
  sim::FlushEvents();
  const double per_round = total_ms / static_cast<double>(state.iterations());
  state.counters["completion_ms"] = per_round;
  state.counters["us_per_event"] = per_round * 1000.0 / events;
  sim::ResetDesktop();
}
BENCHMARK(BM_CompletionBehindABurstOfEvents)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(50000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
