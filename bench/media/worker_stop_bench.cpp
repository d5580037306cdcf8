// How promptly a stop ends the worker, while it waits between cycles and while it waits on an
// operation that never completes, and the pace of its idle cycles. The goals: a stop within
// about 100 ms of either wait (150 and 250 ms at most), idle cycles about 400 ms apart.
// Benchmark thread plus the worker thread it starts.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "media/worker.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "shared/media_state.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
namespace sim = carvox::sim;

// One paused app and a fresh module state, with the art folder under a private TMPDIR.
class StopScene {
 public:
  StopScene() {
    char pattern[] = "/tmp/carvox-stop-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      temp_ = pattern;
      setenv("TMPDIR", temp_.c_str(), 1);
    }
    Reset();
    sim::AddMediaApp(u"Spotify.exe", {{u"Title", u"Artist", 200000, {}}});
  }
  ~StopScene() {
    Reset();
    if (!temp_.empty()) std::filesystem::remove_all(temp_);
  }

 private:
  static void Reset() {
    sim::ResetDesktop();
    carvox::ResetStopAndCommands();
    carvox::TakeVolumeRequest();
    carvox::PublishFailure("");
    while (carvox::WaitForWake(0)) {
    }
  }
  std::string temp_;
};

bool CallsReach(const char* call, int times) {
  auto deadline = Clock::now() + milliseconds(10000);
  while (sim::CallCount(call) < times && Clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(1));
  return sim::CallCount(call) >= times;
}

// From RequestStop to the end of the join. Argument 0: the stop lands in the wait between
// cycles; 1: the worker waits on a media properties read that never completes.
void BM_StopLatency(benchmark::State& state) {
  const bool hanging = state.range(0) == 1;
  for (auto _ : state) {
    StopScene scene;
    carvox::ResetStopAndCommands();
    if (hanging)
      sim::InjectFault("Session.TryGetMediaPropertiesAsync", {.kind = sim::FaultKind::kHang});
    std::thread worker(carvox::RunMediaWorker);
    // The first cycle reads the properties; in the waiting case the stop lands mid-wait.
    if (!CallsReach("Session.TryGetMediaPropertiesAsync", 1)) state.SkipWithError("no cycle");
    std::this_thread::sleep_for(milliseconds(hanging ? 50 : 150));
    const auto stop = Clock::now();
    carvox::RequestStop();
    worker.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - stop).count());
  }
}
BENCHMARK(BM_StopLatency)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

// Milliseconds between the starts of idle cycles, over a few seconds.
void BM_IdleCyclePace(benchmark::State& state) {
  for (auto _ : state) {
    StopScene scene;
    carvox::ResetStopAndCommands();
    std::thread worker(carvox::RunMediaWorker);
    CallsReach("Manager.GetSessions", 1);
    const int first = sim::CallCount("Manager.GetSessions");
    const auto start = Clock::now();
    std::this_thread::sleep_for(milliseconds(3000));
    const int cycles = sim::CallCount("Manager.GetSessions") - first;
    const double wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    carvox::RequestStop();
    worker.join();
    state.counters["ms_per_cycle"] = cycles > 0 ? wall_ms / cycles : 0.0;
  }
}
BENCHMARK(BM_IdleCyclePace)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
