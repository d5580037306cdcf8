// A slow service under a storm of change events: how many cycles and property reads the
// worker makes, and how long it rests, in each second; with events on (argument 1) and
// stopped (0, the polling alone, for comparison). Benchmark thread plus the loop it runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bench_worker.h"
#include "media/worker.h"

namespace {

using carvox_bench::Clock;
using carvox_bench::MsSince;
using carvox_bench::Percentile;
using std::chrono::milliseconds;
namespace sim = carvox::sim;

constexpr int kApp = 1;
constexpr int kWindows = 5;           // seconds measured, each a window of its own
constexpr uint32_t kServiceMs = 150;  // every asynchronous operation of the service
constexpr auto kEventEvery = milliseconds(10);
constexpr char kMixerLookup[] = "Mixer.GetSessionEnumerator";

struct Window {
  int cycles = 0;
  double waited_ms = 0.0;
};

// No art is fetched: the storm is about the cycles, and the files would need a folder.
std::string NoCover(carvox::platform::MediaProperties&, const std::string&) {
  return "";
}
std::string NoBackdrop(const std::string&) {
  return "";
}
constexpr carvox::ArtCalls kNoArt = {NoCover, NoBackdrop};

// The worker's own loop, with each wait timed and each cycle counted in the window it began in.
void RunLoop(std::vector<Window>& windows, Clock::time_point start) {
  carvox::WorkerState state;
  for (;;) {
    const size_t index = static_cast<size_t>(MsSince(start) / 1000.0);
    if (!carvox::RunCycle(state, kNoArt)) return;
    if (index < windows.size()) ++windows[index].cycles;
    const auto wait_start = Clock::now();
    carvox::WaitBetweenCycles(state);
    const size_t wait_index = static_cast<size_t>(MsSince(start) / 1000.0);
    if (wait_index < windows.size()) windows[wait_index].waited_ms += MsSince(wait_start);
  }
}

void BM_EventStormOnSlowService(benchmark::State& state) {
  const bool events = state.range(0) != 0;
  for (auto _ : state) {
    carvox_bench::ResetMedia();
    sim::AddMediaApp(u"Spotify.exe", {{u"Song", u"Band", 200000, {}}});
    sim::SetAppEventsStopped(kApp, !events);
    sim::SetManagerEventsStopped(!events);
    sim::SetAsyncDelayMs(kServiceMs);
    // The first second settles the manager and the subscriptions; it is not counted.
    std::vector<Window> windows(kWindows + 1);
    const int reads_before = sim::CallCount("Session.TryGetMediaPropertiesAsync");
    std::vector<int> reads(kWindows + 1, 0), lookups(kWindows + 1, 0);
    int last_lookups = sim::CallCount(kMixerLookup);
    const auto start = Clock::now();
    std::thread worker(RunLoop, std::ref(windows), start);
    std::vector<uint8_t> art_a(16, 1), art_b(16, 2);
    bool flip = false;
    int last_reads = reads_before;
    for (size_t window = 0; window < windows.size(); ++window) {
      const auto window_end = start + milliseconds(1000 * (window + 1));
      while (Clock::now() < window_end) {
        // A new thumbnail each time: one MediaPropertiesChanged per report.
        sim::SetTrackThumbnail(kApp, 0, flip ? art_a : art_b);
        flip = !flip;
        std::this_thread::sleep_for(kEventEvery);
      }
      const int now_reads = sim::CallCount("Session.TryGetMediaPropertiesAsync");
      reads[window] = now_reads - last_reads;
      last_reads = now_reads;
      const int now_lookups = sim::CallCount(kMixerLookup);
      lookups[window] = now_lookups - last_lookups;
      last_lookups = now_lookups;
    }
    carvox::RequestStop();
    worker.join();
    std::vector<double> cycles, waited, read_counts, lookup_counts;
    for (int w = 1; w <= kWindows; ++w) {
      cycles.push_back(windows[w].cycles);
      waited.push_back(windows[w].waited_ms);
      read_counts.push_back(reads[w]);
      lookup_counts.push_back(lookups[w]);
    }
    state.counters["cycles_per_s_median"] = Percentile(cycles, 0.5);
    state.counters["reads_per_s_median"] = Percentile(read_counts, 0.5);
    state.counters["reads_per_s_max"] = Percentile(read_counts, 1.0);
    // The slower reads of the polling: the mixer every fourth counted cycle.
    state.counters["mixer_lookups_per_s_max"] = Percentile(lookup_counts, 1.0);
    state.counters["waited_ms_per_s_median"] = Percentile(waited, 0.5);
    state.counters["waited_ms_per_s_min"] = Percentile(waited, 0.0);
    carvox_bench::ResetMedia();
  }
}
BENCHMARK(BM_EventStormOnSlowService)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
