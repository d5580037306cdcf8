// The whole stop of the worker (StopWorker, as Shutdown runs it), with every synchronous call
// of the seam answering past the stop's bound and the worker inside one of them (argument 1), and
// on a quiet desktop (0). The goal: under 250 ms, or the stop's bound with the module kept loaded.
// Benchmark thread plus the worker thread it starts.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "addon/lifecycle.h"
#include "platform/sim/sim_calls.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "shared/media_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kSlowMs = 2 * carvox::kWorkerStopBoundMs;
namespace sim = carvox::sim;

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(fraction * static_cast<double>(values.size() - 1))];
}

template <class Check>
bool Within(int ms, Check check) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!check()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int CallsMade() {
  int total = 0;
  for (std::string_view name : sim::kCallNames) total += sim::CallCount(name);
  return total;
}

void BM_StopWorker(benchmark::State& state) {
  const bool slow = state.range(0) != 0;
  char pattern[] = "/tmp/carvox-bench-XXXXXX";
  const std::string temp = mkdtemp(pattern) != nullptr ? pattern : "";
  if (!temp.empty()) setenv("TMPDIR", temp.c_str(), 1);
  std::vector<double> stop_ms;
  int kept = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sim::ResetDesktop();
    carvox::ForgetModuleKeptForTesting();
    carvox::PublishSnapshot(carvox::kEmptySnapshot);
    sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 200000, {}}});
    if (!carvox::StartWorker()) {
      state.SkipWithError("the worker did not start");
      break;
    }
    Within(3000, [] { return carvox::ReadSnapshot().status != carvox::SnapshotStatus::kNone; });
    if (slow) {
      for (std::string_view name : sim::kCallNames) {
        if (!name.ends_with("Async"))
          sim::InjectFault(name, {sim::FaultKind::kSlow, 0, -1, kSlowMs});
      }
      const int before = CallsMade();
      Within(3000, [before] { return CallsMade() > before; });
    }
    state.ResumeTiming();
    const auto start = Clock::now();
    carvox::StopWorker();
    stop_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    state.PauseTiming();
    kept += carvox::ModuleKeptLoaded() ? 1 : 0;
    sim::ClearFaults();
    // The worker ends by itself once its call returns; the next round must not meet it.
    if (!Within(10000, [] { return !carvox::WorkerLingers(); })) {
      state.SkipWithError("the held worker did not end");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["median_ms"] = Percentile(stop_ms, 0.5);
  state.counters["max_ms"] = Percentile(stop_ms, 1.0);
  state.counters["kept_loaded"] = kept;
  sim::ResetDesktop();
  carvox::ForgetModuleKeptForTesting();
  if (!temp.empty()) {
    std::error_code error;
    std::filesystem::remove_all(temp, error);
  }
}
BENCHMARK(BM_StopWorker)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
