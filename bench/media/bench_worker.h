// For the media benchmarks: a worker thread against a scene the benchmark sets, with its art
// folder under a temp folder of its own, and the figures they report. Benchmark thread.
#pragma once

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "media/session_choice.h"
#include "media/worker.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "shared/media_state.h"

namespace carvox_bench {

using Clock = std::chrono::steady_clock;

inline void ResetMedia() {
  carvox::sim::ResetDesktop();
  carvox::ResetStopAndCommands();
  carvox::TakeVolumeRequest();
  carvox::PublishFailure("");
  carvox::TakeSessionEvents();
  while (carvox::WaitForWake(0)) {
  }
  carvox::ClearLastPlayingApp();
}

// A worker running against the scene that `scene` opens on an empty desktop, stopped and
// joined at the end of the scope. The constructor returns once the first snapshot with a
// session is out (or after 3 s).
class RunningWorker {
 public:
  explicit RunningWorker(const std::function<void()>& scene) {
    char pattern[] = "/tmp/carvox-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      temp_ = pattern;
      setenv("TMPDIR", temp_.c_str(), 1);
    }
    ResetMedia();
    scene();
    thread_ = std::thread(carvox::RunMediaWorker);
    auto deadline = Clock::now() + std::chrono::milliseconds(3000);
    while (carvox::ReadSnapshot().status == carvox::SnapshotStatus::kNone &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RunningWorker() {
    carvox::RequestStop();
    thread_.join();
    ResetMedia();
    if (!temp_.empty()) std::filesystem::remove_all(temp_);
  }
  RunningWorker(const RunningWorker&) = delete;
  RunningWorker& operator=(const RunningWorker&) = delete;

  // CPU seconds the worker thread has used so far.
  double CpuSeconds() {
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(thread_.native_handle(), &clock) != 0) return 0.0;
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  }

 private:
  std::thread thread_;
  std::string temp_;
};

inline double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

inline double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return -1.0;
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

inline double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Posts Play (or Pause) and returns the milliseconds until the app received a request, or
// until `limit` passed without one.
inline double PostAndAwaitRequest(bool play, std::chrono::milliseconds limit) {
  const size_t before = carvox::sim::Requests().size();
  const auto posted = Clock::now();
  if (play) {
    carvox::PostPlay();
  } else {
    carvox::PostPause();
  }
  while (carvox::sim::Requests().size() == before && Clock::now() - posted < limit)
    std::this_thread::yield();
  return MsSince(posted);
}

}  // namespace carvox_bench
