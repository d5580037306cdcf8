// The worker's command latency while it waits between cycles, and its CPU cost while idling
// with one paused app. Benchmark thread plus the worker thread it starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bench_worker.h"

namespace {

using carvox_bench::Clock;
using carvox_bench::Percentile;
using std::chrono::milliseconds;
namespace sim = carvox::sim;

void OnePausedApp() {
  sim::AddMediaApp(u"Spotify.exe", {{u"Title", u"Artist", 200000, {}}});
}

// From PostPlay (or PostPause) to the app receiving the request, posted in the middle of the
// worker's wait.
void BM_CommandLatency(benchmark::State& state) {
  carvox_bench::RunningWorker worker(OnePausedApp);
  std::vector<double> latencies_ms;
  bool play = true;
  for (auto _ : state) {
    std::this_thread::sleep_for(milliseconds(120));  // land inside the wait
    const double ms = carvox_bench::PostAndAwaitRequest(play, milliseconds(2000));
    play = !play;
    latencies_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["median_ms"] = Percentile(latencies_ms, 0.5);
  state.counters["p99_ms"] = Percentile(latencies_ms, 0.99);
}
BENCHMARK(BM_CommandLatency)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// Process CPU time over a few seconds of wall time while the worker idles.
void BM_IdleCpu(benchmark::State& state) {
  carvox_bench::RunningWorker worker(OnePausedApp);
  for (auto _ : state) {
    double cpu_before = carvox_bench::ProcessCpuSeconds();
    auto wall_before = Clock::now();
    std::this_thread::sleep_for(milliseconds(4000));
    double cpu = carvox_bench::ProcessCpuSeconds() - cpu_before;
    double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
