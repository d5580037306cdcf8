// carvox-bridge on the real test desktop: what it costs while nothing happens (CPU share and
// resident memory, with two paused players), and how long a request takes to come back as the
// player's new status. The benchmark's thread.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "fake_module.h"
#include "proc_stat.h"
#include "support/real_desktop/real_desktop.h"

namespace {

using carvox_test::FakeModule;
using carvox_test::RealDesktop;
namespace channel = carvox::bridge_channel;
using Clock = std::chrono::steady_clock;

struct Rig {
  std::unique_ptr<RealDesktop> desktop;
  FakeModule module;
  pid_t bridge = 0;
  std::string error;

  bool Start() {
    if (std::string missing = RealDesktop::Missing(); !missing.empty()) return Fail(missing);
    desktop = RealDesktop::Start(&error);
    if (!desktop) return false;
    for (const char* title : {"Idle One", "Idle Two"}) {
      const std::string track = desktop->MakeTrack({.title = title, .seconds = 600});
      if (track.empty() || desktop->StartPlayer({track}) <= 0) return Fail(desktop->last_error());
    }
    bridge = desktop->Spawn({CARVOX_BRIDGE_PATH}, "bridge.log", module.Environment());
    if (!module.Accept(std::chrono::milliseconds(10000))) return Fail("the bridge did not connect");
    if (!module.Read(std::chrono::milliseconds(10000))) return Fail("no hello");
    module.Send(channel::Welcome{channel::kProtocolVersion, 0});
    if (!module.WaitState([](const channel::State& s) {
          return s.players.size() == 2 && (s.flags & channel::kDesktopHasMixer);
        }))
      return Fail("the players did not reach the bridge's State");
    return true;
  }
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }
};

// utime + stime in clock ticks, from /proc/PID/stat.
double CpuSeconds(pid_t pid) {
  const std::optional<carvox::bridge::ProcStat> stat = carvox::bridge::ReadProcStat(pid);
  if (!stat) return 0;
  return static_cast<double>(stat->user_ticks + stat->system_ticks) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A field of /proc/PID/status, in its own unit (kB for memory).
double StatusField(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1));
  return 0;
}

// Each iteration is ten seconds of a desktop where nothing happens; the counters are the
// bridge's share of one core over it, how often it woke, and its resident memory at its end.
void BM_BridgeIdle(benchmark::State& state) {
  Rig rig;
  if (!rig.Start()) return state.SkipWithError(rig.error.c_str());
  double cpu = 0, wall = 0, rss = 0, wakeups = 0;
  for (auto _ : state) {
    const double cpu_before = CpuSeconds(rig.bridge);
    const double switches_before = StatusField(rig.bridge, "voluntary_ctxt_switches");
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    cpu += CpuSeconds(rig.bridge) - cpu_before;
    wall += seconds;
    wakeups += StatusField(rig.bridge, "voluntary_ctxt_switches") - switches_before;
    rss = StatusField(rig.bridge, "VmRSS");
  }
  state.counters["cpu_percent_of_a_core"] = 100.0 * cpu / wall;
  state.counters["resident_MB"] = rss / 1024.0;
  state.counters["wakeups_per_s"] = wakeups / wall;
}
BENCHMARK(BM_BridgeIdle)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

// A Toggle request from the module until the State shows the player's new status: the
// channel both ways, the D-Bus call, the player's own signal.
void BM_ToggleComesBackAsTheNewStatus(benchmark::State& state) {
  Rig rig;
  if (!rig.Start()) return state.SkipWithError(rig.error.c_str());
  const uint32_t id = rig.module.state().players.front().id;
  auto status_of = [&](const channel::State& s) {
    for (const channel::Player& p : s.players)
      if (p.id == id) return p.status;
    return channel::PlayerStatus::kClosed;
  };
  double reply_seconds = 0;
  for (auto _ : state) {
    const channel::PlayerStatus before = status_of(rig.module.state());
    const auto start = Clock::now();
    channel::Request request;
    request.kind = channel::RequestKind::kToggle;
    request.player = id;
    if (!rig.module.Call(request)) return state.SkipWithError("no reply");
    reply_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!rig.module.WaitState([&](const channel::State& s) { return status_of(s) != before; }))
      return state.SkipWithError("the status did not change");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  // The part of it until the player's answer to the call.
  state.counters["reply_ms"] =
      benchmark::Counter(1000.0 * reply_seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ToggleComesBackAsTheNewStatus)
    ->UseManualTime()
    ->Iterations(50)
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
