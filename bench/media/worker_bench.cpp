// The worker's command latency while it waits between cycles, and its CPU cost while idling
// with one paused app. Benchmark thread plus the worker thread it starts.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media/session_choice.h"
#include "media/worker.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "shared/media_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace sim = carvox::sim;

void ResetMedia() {
  sim::ResetDesktop();
  carvox::ResetStopAndCommands();
  carvox::TakeVolumeRequest();
  carvox::PublishFailure("");
  while (carvox::WaitForWake(0)) {
  }
  carvox::ClearLastPlayingApp();
}

// A worker running against one paused app, stopped and joined at the end of the scope.
class RunningWorker {
 public:
  RunningWorker() {
    // The worker prepares its art folder under TMPDIR: keep it away from the real one.
    char pattern[] = "/tmp/carvox-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      temp_ = pattern;
      setenv("TMPDIR", temp_.c_str(), 1);
    }
    ResetMedia();
    sim::AddMediaApp(u"Spotify.exe", {{u"Title", u"Artist", 200000, {}}});
    thread_ = std::thread(carvox::RunMediaWorker);
    auto deadline = Clock::now() + milliseconds(3000);
    while (carvox::ReadSnapshot().status == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(1));
  }
  ~RunningWorker() {
    carvox::RequestStop();
    thread_.join();
    ResetMedia();
    if (!temp_.empty()) std::filesystem::remove_all(temp_);
  }

 private:
  std::thread thread_;
  std::string temp_;
};

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double Percentile(std::vector<double> values, double fraction) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// From PostPlay (or PostPause) to the app receiving the request, posted in the middle of the
// worker's wait.
void BM_CommandLatency(benchmark::State& state) {
  RunningWorker worker;
  std::vector<double> latencies_ms;
  bool play = true;
  for (auto _ : state) {
    std::this_thread::sleep_for(milliseconds(120));  // land inside the wait
    size_t before = sim::Requests().size();
    auto posted = Clock::now();
    if (play) {
      carvox::PostPlay();
    } else {
      carvox::PostPause();
    }
    play = !play;
    while (sim::Requests().size() == before && Clock::now() - posted < milliseconds(2000))
      std::this_thread::yield();
    double ms = std::chrono::duration<double, std::milli>(Clock::now() - posted).count();
    latencies_ms.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["median_ms"] = Percentile(latencies_ms, 0.5);
  state.counters["p99_ms"] = Percentile(latencies_ms, 0.99);
}
BENCHMARK(BM_CommandLatency)->UseManualTime()->Iterations(60)->Unit(benchmark::kMillisecond);

// Process CPU time over a few seconds of wall time while the worker idles.
void BM_IdleCpu(benchmark::State& state) {
  RunningWorker worker;
  for (auto _ : state) {
    double cpu_before = CpuSeconds();
    auto wall_before = Clock::now();
    std::this_thread::sleep_for(milliseconds(4000));
    double cpu = CpuSeconds() - cpu_before;
    double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
    state.counters["cpu_percent_of_core"] = 100.0 * cpu / wall;
  }
}
BENCHMARK(BM_IdleCpu)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
