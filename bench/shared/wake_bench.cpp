// From a post to the worker's wake-up: a thread that waits as the worker does between cycles
// (WaitForWake with the 400 ms pace) and the benchmark thread posting a command while it
// sleeps. Built for both builds, so the Windows figure is the wait behind the system seam.
// Benchmark thread plus the waiting thread it starts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "shared/media_state.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

// Waits as the worker does and notes when each post woke it.
class Waiter {
 public:
  Waiter() : thread_([this] { Run(); }) {}
  ~Waiter() {
    carvox::RequestStop();
    thread_.join();
    carvox::ResetStopAndCommands();
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Posts and waits (bounded) until the waiter took it; the post-to-wake time in ms, or -1.
  // The benchmark thread sleeps meanwhile, so it takes no processor from the waiter.
  double PostAndMeasure() {
    std::unique_lock guard(lock_);
    const int before = seen_;
    const Clock::time_point posted = Clock::now();
    carvox::PostPlay();
    if (!changed_.wait_for(guard, std::chrono::seconds(2), [&] { return seen_ != before; }))
      return -1.0;
    return std::chrono::duration<double, std::milli>(woken_at_ - posted).count();
  }

 private:
  void Run() {
    while (!carvox::StopRequested()) {
      if ((carvox::WaitForWake(400) & carvox::kWokenByPost) == 0) continue;
      const Clock::time_point now = Clock::now();
      if (carvox::TakeCommands() == 0) continue;
      {
        std::lock_guard guard(lock_);
        woken_at_ = now;
        ++seen_;
      }
      changed_.notify_one();
    }
  }

  std::mutex lock_;
  std::condition_variable changed_;
  Clock::time_point woken_at_{};
  int seen_ = 0;
  std::thread thread_;
};

// A post lands somewhere in the waiter's sleep, as the game's commands do.
void BM_PostToWake(benchmark::State& state) {
  carvox::ResetStopAndCommands();
  carvox::TakeCommands();
  while (carvox::WaitForWake(0) != 0) {
  }
  std::vector<double> latencies_ms;
  int missed = 0;
  {
    Waiter waiter;
    std::mt19937 random(11);
    std::uniform_int_distribution<int> pause_us(2000, 12000);
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
      const double ms = waiter.PostAndMeasure();
      if (ms < 0) {
        ++missed;
        state.SetIterationTime(2.0);
        continue;
      }
      latencies_ms.push_back(ms);
      state.SetIterationTime(ms / 1000.0);
    }
  }
  state.counters["median_ms"] = Percentile(latencies_ms, 0.5);
  state.counters["p99_ms"] = Percentile(latencies_ms, 0.99);
  state.counters["max_ms"] = Percentile(latencies_ms, 1.0);
  state.counters["missed"] = missed;
}
BENCHMARK(BM_PostToWake)->UseManualTime()->Iterations(400)->Unit(benchmark::kMillisecond);

}  // namespace
