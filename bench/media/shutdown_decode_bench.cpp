// The module's whole shutdown (kerosene_addon_shutdown's Shutdown: stop, join, handler wait)
// while the worker decodes the slowest decodable thumbnail we can build, fetched through the
// simulated desktop as a playing track's art. The goal: under 250 ms. Benchmark thread plus
// the worker thread that StartWorker starts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "addon/lifecycle.h"
#include "bench_worker.h"
#include "game/settings.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_media.h"
#include "shared/media_state.h"
#include "support/encoders/picture_encoders.h"

namespace {

using carvox_bench::Clock;
using std::chrono::milliseconds;
namespace sim = carvox::sim;

constexpr size_t kFetchBound = 8u * 1024 * 1024;
constexpr uint32_t kSide = 3072;  // kMaxThumbnailPixels is its square
constexpr int kScans = 32;        // the most the decoder reads

// 3072 x 3072 of photo-like noise in 4:4:4, progressive in 32 scans (the DC of all three
// components, then each component's AC coefficients in bands), at the best quality that fits
// the fetch bound: every scan revisits every block, so no file within the bounds decodes
// slower. Built once; takes a few seconds.
const std::vector<uint8_t>& SlowestThumbnail() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> rgb(static_cast<size_t>(kSide) * kSide * 3);
    uint32_t noise = 2024;
    for (size_t i = 0; i < rgb.size(); ++i) {
      noise = noise * 1103515245 + 12345;
      const size_t pixel = i / 3;
      const int base = static_cast<int>(((pixel % kSide) ^ (pixel / kSide)) & 255);
      rgb[i] = static_cast<uint8_t>(
          std::clamp(base + static_cast<int>((noise >> 16) & 63) - 32, 0, 255));
    }
    std::vector<jpeg_scan_info> script;
    jpeg_scan_info dc{};
    dc.comps_in_scan = 3;
    for (int c = 0; c < 3; ++c) dc.component_index[c] = c;
    script.push_back(dc);
    for (int c = 0; c < 3; ++c) {
      const int bands = (kScans - 1) / 3 + (c < (kScans - 1) % 3 ? 1 : 0);
      for (int b = 0; b < bands; ++b) {
        jpeg_scan_info ac{};
        ac.comps_in_scan = 1;
        ac.component_index[0] = c;
        ac.Ss = 1 + 63 * b / bands;
        ac.Se = 63 * (b + 1) / bands;
        script.push_back(ac);
      }
    }
    for (int quality = 95;; quality -= 5) {
      std::vector<uint8_t> out = carvox_test::CompressJpeg(
          {.width = kSide, .height = kSide, .components = 3, .colour_space = JCS_RGB},
          [quality, &script](jpeg_compress_struct& info) {
            jpeg_set_quality(&info, quality, TRUE);
            for (int c = 0; c < 3; ++c)
              info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
            info.scan_info = script.data();
            info.num_scans = static_cast<int>(script.size());
          },
          [&rgb](uint32_t y) { return &rgb[static_cast<size_t>(y) * kSide * 3]; });
      if (out.size() <= kFetchBound) return out;
      if (quality <= 20) std::abort();  // the worker would never fetch it
    }
  }();
  return bytes;
}

// One playing app whose track publishes the thumbnail, and the worker started as Init starts
// it, with the art folder under a temp folder of its own. The destructor shuts down (again:
// a no-op once the benchmark has) and clears the scene.
class DecodingWorker {
 public:
  DecodingWorker() {
    char pattern[] = "/tmp/carvox-shutdown-bench-XXXXXX";
    if (mkdtemp(pattern) != nullptr) {
      temp_ = pattern;
      setenv("TMPDIR", temp_.c_str(), 1);
    }
    carvox_bench::ResetMedia();
    const int app =
        sim::AddMediaApp(u"Spotify.exe", {{u"Title", u"Artist", 200000, SlowestThumbnail()}});
    sim::SetPlaybackStatus(app, 4);  // playing
    carvox::settings.enabled = true;
    started_ = carvox::StartWorker();
  }
  ~DecodingWorker() {
    carvox::Shutdown();
    carvox::settings.enabled = enabled_;
    carvox_bench::ResetMedia();
    if (!temp_.empty()) std::filesystem::remove_all(temp_);
  }
  DecodingWorker(const DecodingWorker&) = delete;
  DecodingWorker& operator=(const DecodingWorker&) = delete;

  // True once the worker has begun decoding the thumbnail for the cover (the first property
  // read never tries it; the second does), false after 10 s without.
  bool DecodeBegins() const {
    if (!started_) return false;
    const auto deadline = Clock::now() + milliseconds(10000);
    while (sim::CallCount("Imaging.Decode") == 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(1));
    return sim::CallCount("Imaging.Decode") > 0;
  }

 private:
  std::string temp_;
  bool started_ = false;
  const bool enabled_ = carvox::settings.enabled;
};

// The cover published by now is the rendered one, so the decode finished; a cut decode leaves
// the raw thumbnail as the cover.
bool CoverRendered() {
  return std::string_view(carvox::ReadSnapshot().cover_path).ends_with("-cover.png");
}

// From Shutdown's call to its return, with the stop landing at seven points 0 to 300 ms into
// the cover's decode (which runs about 400 ms when left alone). A stop that came after that
// decode had ended would measure nothing of it: those are counted as `late_stops` and left out
// of the figures; `covers_after_stop` counts the stops that the decode did not heed.
// `uncut_decode_ms`, from one run left alone, is what a shutdown would wait for if the decode did
// not heed the stop.
void BM_ShutdownDuringTheSlowestDecode(benchmark::State& state) {
  SlowestThumbnail();
  double uncut_ms = -1.0;
  {
    DecodingWorker worker;
    if (worker.DecodeBegins()) {
      const auto began = Clock::now();
      while (!CoverRendered() && Clock::now() - began < milliseconds(10000))
        std::this_thread::sleep_for(milliseconds(1));
      if (CoverRendered()) uncut_ms = carvox_bench::MsSince(began);
    }
  }
  std::vector<double> stops_ms;
  int late = 0;
  int covers_after_stop = 0;
  int index = 0;
  for (auto _ : state) {
    DecodingWorker worker;
    if (!worker.DecodeBegins()) {
      state.SkipWithError("the worker never decoded the thumbnail");
      break;
    }
    std::this_thread::sleep_for(milliseconds(50 * (index++ % 7)));
    // Past the cover's decode the backdrop decodes the rendered cover: a second decode.
    const bool past_decode = sim::CallCount("Imaging.Decode") > 1 || CoverRendered();
    const auto asked = Clock::now();
    carvox::Shutdown();
    const double ms = carvox_bench::MsSince(asked);
    state.SetIterationTime(ms / 1000.0);
    if (carvox::WorkerRunning()) state.SkipWithError("the worker outlived the shutdown");
    if (past_decode) {
      ++late;
      continue;
    }
    stops_ms.push_back(ms);
    // A decode that heeds the stop never gets as far as the rendered cover.
    if (CoverRendered()) ++covers_after_stop;
  }
  state.counters["median_ms"] = carvox_bench::Percentile(stops_ms, 0.5);
  state.counters["max_ms"] =
      stops_ms.empty() ? -1.0 : *std::max_element(stops_ms.begin(), stops_ms.end());
  state.counters["stops"] = static_cast<double>(stops_ms.size());
  state.counters["late_stops"] = late;
  state.counters["covers_after_stop"] = covers_after_stop;
  state.counters["uncut_decode_ms"] = uncut_ms;
}
BENCHMARK(BM_ShutdownDuringTheSlowestDecode)
    ->UseManualTime()
    ->Iterations(21)
    ->Unit(benchmark::kMillisecond);

}  // namespace
