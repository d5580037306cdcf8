// A volume move through carvox-bridge until the sound server holds the new level, on the real
// test desktop (PulseAudio, or PipeWire by CARVOX_REAL_DESKTOP_SOUND_SERVER and
// CARVOX_REAL_DESKTOP_AO). The server's own events, read by a mixer of the bridge's code that
// sets nothing, say when the stream has the level. The benchmark's thread.
#include <benchmark/benchmark.h>
#include <pulse/mainloop.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "fake_module.h"
#include "mixer.h"
#include "support/real_desktop/real_desktop.h"

namespace {

using carvox_test::FakeModule;
using carvox_test::RealDesktop;
namespace channel = carvox::bridge_channel;
using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size()))) - 1;
  return values[std::min(at, values.size() - 1)];
}

// Each iteration moves the player's level (30 % and 70 % in turn) and waits for the server to
// report it; the counters are the p50 and p99 of that, and of the bridge's reply alone.
void BM_VolumeMoveToStreamLevel(benchmark::State& state) {
  std::string error;
  if (std::string missing = RealDesktop::Missing(); !missing.empty())
    return state.SkipWithError(missing.c_str());
  std::unique_ptr<RealDesktop> desktop = RealDesktop::Start(&error);
  if (!desktop) return state.SkipWithError(error.c_str());
  const std::string track = desktop->MakeTrack({.title = "Level", .seconds = 600});
  const pid_t mpv = track.empty() ? 0 : desktop->StartPlayer({track});
  if (mpv <= 0) return state.SkipWithError(desktop->last_error().c_str());
  desktop->ApplyToThisProcess();

  FakeModule module;
  desktop->Spawn({CARVOX_BRIDGE_PATH}, "bridge.log", module.Environment());
  if (!module.Accept(std::chrono::milliseconds(10000)) ||
      !module.Read(std::chrono::milliseconds(10000)))
    return state.SkipWithError("the bridge did not connect");
  module.Send(channel::Welcome{channel::kProtocolVersion, 0});
  uint32_t id = 0;
  if (!module.WaitState([&](const channel::State& s) {
        for (const channel::Player& p : s.players)
          if (p.flags & channel::kPlayerHasMixer) id = p.id;
        return id != 0;
      }))
    return state.SkipWithError("the player's stream did not reach the bridge's State");

  pa_mainloop* loop = pa_mainloop_new();
  auto watcher = std::make_unique<carvox::bridge::Mixer>(
      pa_mainloop_get_api(loop), [] {}, [](const std::string&) {});
  watcher->Connect();
  auto level_of_player = [&]() -> int {
    for (const auto& [index, input] : watcher->inputs())
      if (input.pid == mpv && input.volume.channels > 0)
        return static_cast<int>(std::lround(100.0 * pa_cvolume_max(&input.volume) /
                                            static_cast<double>(PA_VOLUME_NORM)));
    return -1;
  };
  auto spin_until = [&](const std::function<bool()>& done) {
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!done() && Clock::now() < end) {
      if (pa_mainloop_prepare(loop, 5000) < 0 || pa_mainloop_poll(loop) < 0 ||
          pa_mainloop_dispatch(loop) < 0)
        break;
    }
    return done();
  };
  if (!spin_until([&] { return level_of_player() >= 0; }))
    return state.SkipWithError("the watching mixer sees no stream of the player");

  std::vector<double> to_level, to_reply;
  int target = 70;
  for (auto _ : state) {
    target = target == 70 ? 30 : 70;
    channel::Request request;
    request.kind = channel::RequestKind::kSetVolume;
    request.player = id;
    request.level = static_cast<float>(target) / 100.0f;
    const auto start = Clock::now();
    if (!module.Call(request)) return state.SkipWithError("no reply");
    to_reply.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!spin_until([&] { return level_of_player() == target; }))
      return state.SkipWithError("the stream did not reach the level");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    to_level.push_back(ms);
    state.SetIterationTime(ms / 1000.0);
  }
  watcher.reset();
  pa_mainloop_free(loop);
  state.counters["level_p50_ms"] = Percentile(to_level, 0.5);
  state.counters["level_p99_ms"] = Percentile(to_level, 0.99);
  state.counters["reply_p99_ms"] = Percentile(to_reply, 0.99);
}
BENCHMARK(BM_VolumeMoveToStreamLevel)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond);

}  // namespace
