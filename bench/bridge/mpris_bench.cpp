// carvox-bridge's MPRIS side under a hostile or busy player on the real test desktop: how late
// a real mpv's change comes behind a 20 MB signal of a connection of 50 names (and what the
// bridge's memory peaks at), and how many States a player seeking 200 times a second costs.
// The benchmark's thread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_module.h"
#include "mpris_peer.h"
#include "support/real_desktop/real_desktop.h"

namespace {

using carvox_test::FakeModule;
using carvox_test::MprisPeer;
using carvox_test::PlayerTitled;
using carvox_test::RealDesktop;
namespace channel = carvox::bridge_channel;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double PeakMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

struct Rig {
  std::unique_ptr<RealDesktop> desktop;
  FakeModule module;
  std::unique_ptr<MprisPeer> peer;
  pid_t bridge = 0, mpv = 0;
  std::string mpv_name, error;

  // A desktop with one real mpv (when `with_mpv`), a peer of `names` names and the bridge.
  bool Start(bool with_mpv, int names) {
    if (std::string missing = RealDesktop::Missing(); !missing.empty()) return Fail(missing);
    desktop = RealDesktop::Start(&error);
    if (!desktop) return false;
    if (with_mpv) {
      const std::string track = desktop->MakeTrack({.title = "Real Song", .seconds = 600});
      mpv = track.empty() ? 0 : desktop->StartPlayer({track}, {"--ao=null"});
      if (mpv <= 0) return Fail(desktop->last_error());
      mpv_name = desktop->PlayerName(mpv);
    }
    std::vector<std::string> list;
    for (int i = 0; i < names; ++i)
      list.push_back("org.mpris.MediaPlayer2.peer.n" + std::to_string(i));
    peer = MprisPeer::Start({desktop->bus_address(), list, "Peer Song"}, &error);
    if (!peer) return false;
    bridge = desktop->Spawn({CARVOX_BRIDGE_PATH}, "bridge.log", module.Environment());
    if (!module.Accept(milliseconds(10000))) return Fail("the bridge did not connect");
    if (!module.Read(milliseconds(10000))) return Fail("no hello");
    module.Send(channel::Welcome{channel::kProtocolVersion, 0});
    if (!module.WaitState([&](const channel::State& s) {
          return PlayerTitled(s, "Peer Song") && (!with_mpv || PlayerTitled(s, "Real Song"));
        }))
      return Fail("the players did not reach the bridge's State");
    return true;
  }
  bool Fail(const std::string& why) {
    error = why;
    return false;
  }
};

// Arg 0: mpv's play or pause alone; arg 1: right behind a 20 MB PropertiesChanged of a peer
// that owns 50 names. Time: from the command to the State that shows it.
void BM_RealChangeBehindAHugeSignal(benchmark::State& state) {
  Rig rig;
  if (!rig.Start(true, 50)) return state.SkipWithError(rig.error.c_str());
  const bool huge = state.range(0) != 0;
  const std::vector<std::string> artists(100000, std::string(100, 'A'));
  int round = 0;
  for (auto _ : state) {
    const std::string title = std::to_string(++round) + std::string(10u << 20, 'T');
    if (huge && !rig.peer->EmitPlayerChange([&](DBusMessageIter* dict) {
          MprisPeer::Entry(dict, "Metadata", "a{sv}", [&](DBusMessageIter* v) {
            DBusMessageIter metadata, list;
            dbus_message_iter_open_container(v, DBUS_TYPE_ARRAY, "{sv}", &metadata);
            MprisPeer::Entry(&metadata, "xesam:title", "s",
                             [&](DBusMessageIter* t) { MprisPeer::Text(t, title); });
            MprisPeer::Entry(&metadata, "xesam:artist", "as", [&](DBusMessageIter* a) {
              dbus_message_iter_open_container(a, DBUS_TYPE_ARRAY, "s", &list);
              for (const std::string& artist : artists) MprisPeer::Text(&list, artist);
              dbus_message_iter_close_container(a, &list);
            });
            dbus_message_iter_close_container(v, &metadata);
          });
        }))
      return state.SkipWithError("the peer could not send");
    const channel::Player* before = PlayerTitled(rig.module.state(), "Real Song");
    const channel::PlayerStatus old_status =
        before ? before->status : channel::PlayerStatus::kClosed;
    const auto start = Clock::now();
    if (!rig.desktop->Command(rig.mpv_name, "PlayPause"))
      return state.SkipWithError("mpv did not take the command");
    if (!rig.module.WaitState([&](const channel::State& s) {
          const channel::Player* p = PlayerTitled(s, "Real Song");
          return p && p->status != old_status;
        }))
      return state.SkipWithError("mpv's change did not arrive");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.counters["bridge_peak_MB"] = PeakMb(rig.bridge);
}
BENCHMARK(BM_RealChangeBehindAHugeSignal)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

// A peer that seeks 200 times a second for a second, each seek somewhere new: the States the
// bridge sends for it (until the last position has arrived), per seek. Time: from the last
// seek until the State that carries it.
void BM_SeekStorm(benchmark::State& state) {
  Rig rig;
  if (!rig.Start(false, 1)) return state.SkipWithError(rig.error.c_str());
  constexpr int kSeeks = 200;
  int64_t base = 0;
  double states = 0, seeks = 0, storm_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (int i = 1; i <= kSeeks; ++i) {
      rig.peer->EmitSeeked((base + i) * 1'000'000);
      std::this_thread::sleep_until(start + milliseconds(5 * i));  // pacing, not a signal
    }
    const auto storm_end = Clock::now();
    storm_seconds += std::chrono::duration<double>(storm_end - start).count();
    const int64_t last = (base + kSeeks) * 1'000'000;
    base += kSeeks;
    int seen = 0;
    if (!rig.module.WaitState([&](const channel::State& s) {
          ++seen;
          const channel::Player* p = PlayerTitled(s, "Peer Song");
          return p && p->position_us == last;
        }))
      return state.SkipWithError("the last seek did not arrive");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - storm_end).count());
    states += seen - 1;  // the first call looks at the State already held
    seeks += kSeeks;
  }
  state.counters["states_per_seek"] = states / seeks;
  state.counters["seeks_per_s"] = seeks / storm_seconds;
}
BENCHMARK(BM_SeekStorm)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
