// The cost of one card frame, at scale 1 and 2.667, with the shape controls and with every
// picture as a texture; the hook calls alone beside it. The goal: a frame under 5 us at Size
// 200 on a 2560 x 1440 window (BM_CardFrame/1/x, s=2.667). Game thread.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "card/card.h"
#include "card/primitives.h"
#include "null_hook.h"
#include "platform/game_hook.h"
#include "platform/system.h"

namespace {

carvox::MediaSnapshot snapshot = carvox::kEmptySnapshot;
carvox::CardInput input = {};
carvox::CardCache cache;

const char* NoIcons(int32_t) {
  return "";
}
const char* SomeIcons(int32_t index) {
  static const char* const kPaths[] = {"icon-play.png", "icon-pause.png", "icon-prev.png",
                                       "icon-next.png"};
  return index >= 0 && index < 4 ? kPaths[index] : "";
}

// A playing track with times, in a car, Always; scale 1 on 1920 x 1080 at 100 %, 2.667 on
// 2560 x 1440 at 200 %.
void PrepareCard(bool large, bool textures) {
  cache = carvox::CardCache{};
  input = {.snapshot = &snapshot,
           .enabled = true,
           .show_card = carvox::ShowCard::kAlways,
           .position = carvox::CardPosition::kTopRight,
           .size = large ? 200 : 100,
           .screen_w = large ? 2560.0f : 1920.0f,
           .screen_h = large ? 1440.0f : 1080.0f,
           .in_vehicle = true,
           .rules_met = true,
           .cache = &cache};
  carvox::MediaSnapshot& snap = snapshot;
  snap = carvox::kEmptySnapshot;
  snap.status = carvox::SnapshotStatus::kPlaying;
  std::snprintf(snap.title, sizeof snap.title, "%s", "A title long enough to be cut at the end");
  std::snprintf(snap.artist, sizeof snap.artist, "%s", "An artist");
  std::snprintf(snap.app_name, sizeof snap.app_name, "%s", "Spotify");
  std::snprintf(snap.cover_path, sizeof snap.cover_path, "%s", textures ? "art-cover.png" : "");
  std::snprintf(snap.backdrop_path, sizeof snap.backdrop_path, "%s",
                textures ? "art-backdrop.png" : "");
  snap.position_ms = 61000;
  snap.duration_ms = 215000;
  snap.taken_at_ms = carvox::platform::TickCount64();
  input.now_ms = snap.taken_at_ms + 1500;
  cache.icon_path = textures ? &SomeIcons : &NoIcons;
  // The first frame loads the icons and fills the texture cache; it is not what is timed.
  carvox::DrawCard(input);
}

// A frame's calls recorded by the do-nothing hook, or false when the calls went elsewhere (the
// loader bound them to libvicehook.so) and nothing this program times would mean anything.
bool RecordFrame() {
  null_hook::recorded_count = 0;
  null_hook::recording = true;
  carvox::DrawCard(input);
  null_hook::recording = false;
  return null_hook::recorded_count > 0;
}

// The same do-nothing bodies as the hook library's, called directly inside this program: the
// cheaper baseline this benchmark used to compare against, kept to show what the boundary costs.
uint64_t local_rect_calls = 0;
uint64_t local_all_calls = 0;
[[gnu::noinline]] void LocalRect(float, float, float, float, uint32_t) {
  ++local_rect_calls;
  ++local_all_calls;
  benchmark::ClobberMemory();
}
[[gnu::noinline]] void LocalText(const char*, float, float, float, uint32_t, int) {
  ++local_all_calls;
  benchmark::ClobberMemory();
}
[[gnu::noinline]] void LocalImage(int, float, float, float, float, float) {
  ++local_all_calls;
  benchmark::ClobberMemory();
}

// The recorded calls made again through the given functions: the hook library's, across the
// module boundary as the card calls them, or the local ones.
template <auto Rect, auto Text, auto Image>
void ReplayThrough() {
  using null_hook::Kind;
  for (size_t i = 0; i < null_hook::recorded_count; ++i) {
    const null_hook::Call& c = null_hook::recorded[i];
    switch (c.kind) {
      case Kind::kRect:
        Rect(c.x, c.y, c.w, c.h, c.color);
        break;
      case Kind::kText:
        Text(c.text, c.x, c.y, c.h, c.color, c.align);
        break;
      case Kind::kImage:
        Image(c.texture, c.x, c.y, c.w, c.h, c.alpha);
        break;
    }
  }
}

void Replay() {
  ReplayThrough<drawRect, drawText, drawImage>();
}

void ReplayInProgram() {
  ReplayThrough<LocalRect, LocalText, LocalImage>();
}

void SetLabel(benchmark::State& state, bool large, bool textures) {
  state.SetLabel(std::string(large ? "s=2.667" : "s=1") + (textures ? " textures" : " shapes"));
}

void BM_CardFrame(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const bool textures = state.range(1) != 0;
  PrepareCard(large, textures);
  if (!RecordFrame()) return state.SkipWithError("drawRect is not the do-nothing hook's");
  const uint64_t rects_before = null_hook::rect_calls;
  const uint64_t calls_before = null_hook::all_calls;
  for (auto _ : state) carvox::DrawCard(input);
  const double frames = static_cast<double>(state.iterations());
  state.counters["drawRect/frame"] =
      static_cast<double>(null_hook::rect_calls - rects_before) / frames;
  state.counters["calls/frame"] = static_cast<double>(null_hook::all_calls - calls_before) / frames;
  SetLabel(state, large, textures);
}

// The same frame's calls replayed into the hook library: what the hook calls alone cost, for
// comparison with BM_CardFrame.
void BM_HookCallsAlone(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const bool textures = state.range(1) != 0;
  PrepareCard(large, textures);
  if (!RecordFrame()) return state.SkipWithError("drawRect is not the do-nothing hook's");
  const uint64_t rects_before = null_hook::rect_calls;
  for (auto _ : state) Replay();
  state.counters["drawRect/frame"] = static_cast<double>(null_hook::rect_calls - rects_before) /
                                     static_cast<double>(state.iterations());
  SetLabel(state, large, textures);
}

void BM_HookCallsInProgram(benchmark::State& state) {
  const bool large = state.range(0) != 0;
  const bool textures = state.range(1) != 0;
  PrepareCard(large, textures);
  if (!RecordFrame()) return state.SkipWithError("drawRect is not the do-nothing hook's");
  const uint64_t rects_before = local_rect_calls;
  for (auto _ : state) ReplayInProgram();
  state.counters["drawRect/frame"] = static_cast<double>(local_rect_calls - rects_before) /
                                     static_cast<double>(state.iterations());
  SetLabel(state, large, textures);
}

// One snapped rectangle against the bare call it ends in: the price of the rounding and the
// four divisions that every shape row pays.
void BM_FillRect(benchmark::State& state) {
  PrepareCard(false, false);
  const carvox::Canvas canvas{1920.0f, 1080.0f, 1.0f};
  float x = 10.3f;
  for (auto _ : state) {
    carvox::FillRect(canvas, x, 20.2f, 100.0f, 1.0f, 0xffffffff);
    benchmark::DoNotOptimize(x);
  }
}

void BM_DrawRectAlone(benchmark::State& state) {
  float x = 10.3f;
  for (auto _ : state) {
    drawRect(x, 20.2f, 100.0f, 1.0f, 0xffffffff);
    benchmark::DoNotOptimize(x);
  }
}

BENCHMARK(BM_CardFrame)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_HookCallsAlone)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_HookCallsInProgram)->ArgsProduct({{0, 1}, {0, 1}});
BENCHMARK(BM_FillRect);
BENCHMARK(BM_DrawRectAlone);

}  // namespace
