// The cost of one game frame in the frame tick: a plain frame (clock, pad, card) and a
// refreshing one (snapshot copy, texts, natives, play rules). Game thread.
#include <benchmark/benchmark.h>

#include "game/controller_state.h"
#include "game/frame_tick.h"
#include "game/settings.h"
#include "hook/vicehook_control.h"
#include "platform/sim/sim_desktop.h"
#include "platform/system.h"
#include "shared/media_state.h"
#include "shared/text.h"

namespace {

// A player in a car with the radio off and Spotify playing: the state a frame usually meets.
// The card is off unless asked for: it is the card's own cost, measured apart.
void SetUpCar(bool card = false) {
  carvox::settings = carvox::Settings{};
  carvox::settings.enabled = true;
  carvox::settings.show_card = card ? carvox::ShowCard::kAlways : carvox::ShowCard::kOff;
  carvox::controller = carvox::ControllerState{};
  carvox::controller.pad_state_fn = reinterpret_cast<GetPadStateFn>(
      carvox::platform::LoadedModuleExport(carvox::platform::kGameHookModule, "getPadState"));
  vicehook::Reset();
  vicehook::Game().in_vehicle = true;
  vicehook::Game().radio = 255;
  carvox::sim::ResetDesktop();
  carvox::sim::AddWindow({1920, 1080});
  carvox::MediaSnapshot s;
  carvox::ResetSnapshot(s);
  s.status = carvox::SnapshotStatus::kPlaying;
  carvox::CopyText(s.app_name, "Spotify");
  carvox::CopyText(s.headline, "Artist - Title");
  s.volume = 60;
  carvox::PublishSnapshot(s);
  carvox::FrameTick(nullptr, 0.25);  // first frame: window probe, refresh, rules met
  carvox::TakeCommands();
}

void BM_FrameWithoutRefresh(benchmark::State& state) {
  SetUpCar();
  for (auto _ : state) {
    // No time passes, so neither the refresh nor the window probe comes due.
    carvox::FrameTick(nullptr, 0.0);
  }
  benchmark::DoNotOptimize(carvox::controller.frame_clock);
}
BENCHMARK(BM_FrameWithoutRefresh);

void BM_RefreshingFrame(benchmark::State& state) {
  SetUpCar();
  for (auto _ : state) {
    // A quarter second per frame refreshes every frame; keep the window probe out of it.
    carvox::controller.last_window_probe = carvox::controller.frame_clock;
    carvox::FrameTick(nullptr, 0.25);
    if (vicehook::Natives().size() > 10000) vicehook::ClearNatives();
  }
  benchmark::DoNotOptimize(carvox::controller.game_snapshot);
}
BENCHMARK(BM_RefreshingFrame);

void BM_WindowProbeFrame(benchmark::State& state) {
  SetUpCar();
  for (auto _ : state) {
    carvox::controller.last_window_probe = -10.0;
    carvox::FrameTick(nullptr, 0.0);
  }
  benchmark::DoNotOptimize(carvox::controller.screen_w);
}
BENCHMARK(BM_WindowProbeFrame);

void BM_FrameWithCard(benchmark::State& state) {
  SetUpCar(true);
  carvox::controller.in_charge = true;
  for (auto _ : state) {
    carvox::FrameTick(nullptr, 0.0);
    if (vicehook::Draws().size() > 30000) vicehook::ClearDraws();
  }
  benchmark::DoNotOptimize(carvox::controller.frame_clock);
}
BENCHMARK(BM_FrameWithCard);

}  // namespace
