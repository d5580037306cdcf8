// What the worker pays for artwork: a cover from a 640 x 640 JPEG thumbnail (also as a ratio to
// decoding that JPEG alone; the goal is at most twice), a backdrop from the cover, the icons,
// and the worst thumbnails we can build with what they cost and how fast a stop ends them.
// Benchmark thread.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "art/art_cache.h"
#include "art/icons.h"
#include "art/images.h"
#include "platform/imaging.h"
#include "platform/platform_error.h"
#include "platform/sim/sim_desktop.h"
#include "shared/media_state.h"
#include "support/encoders/picture_encoders.h"

namespace {

// A photo-like 640 x 640 picture: gradients with fine texture, quality 90, 4:2:0 as
// streaming apps serve their art.
std::vector<uint8_t> ThumbnailJpeg() {
  const uint32_t size = 640;
  std::vector<uint8_t> rgb(size * size * 3);
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < size; ++y) {
    for (uint32_t x = 0; x < size; ++x) {
      noise = noise * 1103515245 + 12345;
      int grain = static_cast<int>((noise >> 16) & 31) - 16;
      uint8_t* p = &rgb[(y * size + x) * 3];
      p[0] = static_cast<uint8_t>(std::clamp(static_cast<int>(x * 255 / size) + grain, 0, 255));
      p[1] = static_cast<uint8_t>(std::clamp(static_cast<int>(y * 255 / size) + grain, 0, 255));
      p[2] = static_cast<uint8_t>(std::clamp(static_cast<int>(((x ^ y) & 63) * 4) + grain, 0, 255));
    }
  }
  return carvox_test::CompressJpeg(
      {.width = size, .height = size, .components = 3, .colour_space = JCS_RGB},
      [](jpeg_compress_struct& info) { jpeg_set_quality(&info, 90, TRUE); },
      [&rgb, size](uint32_t y) { return &rgb[y * size * 3]; });
}

// A folder of the benchmark's own, made once, used as TMPDIR and removed at exit. A plain
// array, so that it is still there when the exit handler runs.
char bench_folder[] = "/tmp/carvox-art-bench-XXXXXX";

const std::string& Folder() {
  static const std::string folder = [] {
    if (mkdtemp(bench_folder) == nullptr) std::abort();
    std::atexit([] {
      std::error_code error;
      std::filesystem::remove_all(bench_folder, error);
    });
    std::string made = std::string(bench_folder) + "/";
    setenv("TMPDIR", made.c_str(), 1);
    return made;
  }();
  return folder;
}

std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

const std::u16string& JpegPath() {
  static const std::u16string path = [] {
    std::string file = Folder() + "thumbnail.jpg";
    std::vector<uint8_t> jpeg = ThumbnailJpeg();
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out != nullptr) {
      std::fwrite(jpeg.data(), 1, jpeg.size(), out);
      std::fclose(out);
    }
    return Wide(file);
  }();
  return path;
}

// Opening reads the header only; the first pixel copy decodes, so one pixel at the image's
// own size costs the decode and nearly nothing else.
void DecodeOnce(const std::u16string& path) {
  auto frame = carvox::platform::OpenImageFile(path);
  uint32_t w = 0, h = 0;
  frame->GetSize(&w, &h);
  const carvox::platform::PixelRect one{0, 0, 1, 1};
  uint8_t pixel[4];
  frame->CopyScaledPixels(w, h, &one, 4, 4, pixel);
  benchmark::DoNotOptimize(pixel);
}

void DecodeJpeg(benchmark::State& state) {
  for (auto _ : state) DecodeOnce(JpegPath());
}
BENCHMARK(DecodeJpeg)->Unit(benchmark::kMillisecond);

// The scaler alone, on the decoded thumbnail: the cover's 176 x 176 from 640 x 640.
void ScaleCover(benchmark::State& state) {
  auto frame = carvox::platform::OpenImageFile(JpegPath());
  std::vector<uint8_t> pixels(carvox::kCoverSize * carvox::kCoverSize * 4);
  for (auto _ : state) {
    frame->CopyScaledPixels(carvox::kCoverSize, carvox::kCoverSize, nullptr, carvox::kCoverSize * 4,
                            static_cast<uint32_t>(pixels.size()), pixels.data());
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(ScaleCover)->Unit(benchmark::kMillisecond);

// The PNG writer alone, on a cover-sized picture.
void WriteCoverPng(benchmark::State& state) {
  auto frame = carvox::platform::OpenImageFile(JpegPath());
  std::vector<uint8_t> pixels(carvox::kCoverSize * carvox::kCoverSize * 4);
  frame->CopyScaledPixels(carvox::kCoverSize, carvox::kCoverSize, nullptr, carvox::kCoverSize * 4,
                          static_cast<uint32_t>(pixels.size()), pixels.data());
  const std::u16string out = Wide(Folder() + "written.png");
  for (auto _ : state) {
    carvox::platform::WriteBgraPng(out, carvox::kCoverSize, carvox::kCoverSize, pixels.data(),
                                   pixels.size());
  }
}
BENCHMARK(WriteCoverPng)->Unit(benchmark::kMillisecond);

void RenderCoverFromJpeg(benchmark::State& state) {
  const std::u16string out = Wide(Folder() + "cover.png");
  for (auto _ : state) {
    if (!carvox::RenderCover(JpegPath(), out)) state.SkipWithError("RenderCover failed");
  }
}
BENCHMARK(RenderCoverFromJpeg)->Unit(benchmark::kMillisecond);

// Both in one loop, so that the ratio compares runs under the same conditions.
void RenderCoverOverDecode(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::u16string out = Wide(Folder() + "cover-ratio.png");
  Clock::duration decode{}, render{};
  for (auto _ : state) {
    auto start = Clock::now();
    DecodeOnce(JpegPath());
    auto decoded = Clock::now();
    auto render_start = Clock::now();
    if (!carvox::RenderCover(JpegPath(), out)) state.SkipWithError("RenderCover failed");
    auto end = Clock::now();
    decode += decoded - start;
    render += end - render_start;
  }
  state.counters["cover_over_decode"] =
      static_cast<double>(render.count()) / static_cast<double>(decode.count());
}
BENCHMARK(RenderCoverOverDecode)->Unit(benchmark::kMillisecond);

void RenderBackdropFromCover(benchmark::State& state) {
  const std::u16string cover = Wide(Folder() + "source-cover.png");
  if (!carvox::RenderCover(JpegPath(), cover)) state.SkipWithError("RenderCover failed");
  const std::u16string out = Wide(Folder() + "bg.png");
  for (auto _ : state) {
    if (!carvox::RenderBackdrop(cover, out)) state.SkipWithError("RenderBackdrop failed");
  }
}
BENCHMARK(RenderBackdropFromCover)->Unit(benchmark::kMillisecond);

void SynthesizeIcons(benchmark::State& state) {
  Folder();
  carvox::PrepareArtFolder();
  for (auto _ : state) carvox::SynthesizeIcons();
}
BENCHMARK(SynthesizeIcons)->Unit(benchmark::kMillisecond);

// --- Hostile thumbnails ---------------------------------------------------------------------
// The worst inputs within the 8 MiB fetch bound that we can build, each rendered as the art
// cache does for a new track: the cover from the file, then the backdrop from the same file
// (when the cover failed) or from the cover. Time per pair, and the peak memory one pair
// adds, measured in a child process so that no earlier case's peak hides it.

constexpr size_t kFetchBound = 8u * 1024 * 1024;
constexpr uint32_t kCeilingSide = 3072;  // kMaxThumbnailPixels is its square

struct JpegScan {
  int components;  // 3: all, interleaved; else the one component `component`
  int component;
  int ss, se;
};

// A 4:4:4 colour JPEG of photo-like noise; progressive with the given scans when not empty.
// The quality steps down until the file fits the fetch bound.
std::vector<uint8_t> HostileJpeg(uint32_t width, uint32_t height,
                                 const std::vector<JpegScan>& scans) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  uint32_t noise = 2024;
  for (size_t i = 0; i < rgb.size(); ++i) {
    noise = noise * 1103515245 + 12345;
    const size_t pixel = i / 3;
    const int base = static_cast<int>(((pixel % width) ^ (pixel / width)) & 255);
    rgb[i] =
        static_cast<uint8_t>(std::clamp(base + static_cast<int>((noise >> 16) & 63) - 32, 0, 255));
  }
  std::vector<jpeg_scan_info> script;
  for (const JpegScan& s : scans) {
    jpeg_scan_info scan{};
    scan.comps_in_scan = s.components == 3 ? 3 : 1;
    for (int c = 0; c < scan.comps_in_scan; ++c)
      scan.component_index[c] = s.components == 3 ? c : s.component;
    scan.Ss = s.ss;
    scan.Se = s.se;
    script.push_back(scan);
  }
  for (int quality = 95;; quality -= 5) {
    std::vector<uint8_t> out = carvox_test::CompressJpeg(
        {.width = width, .height = height, .components = 3, .colour_space = JCS_RGB},
        [quality, &script](jpeg_compress_struct& info) {
          jpeg_set_quality(&info, quality, TRUE);
          for (int c = 0; c < 3; ++c)
            info.comp_info[c].h_samp_factor = info.comp_info[c].v_samp_factor = 1;
          if (!script.empty()) {
            info.scan_info = script.data();
            info.num_scans = static_cast<int>(script.size());
          }
        },
        [&rgb, width](uint32_t y) { return &rgb[static_cast<size_t>(y) * width * 3]; });
    if (out.size() <= kFetchBound || quality <= 20) return out;
  }
}

// `total` scans: the DC of all three, then the AC coefficients 1 to 63 of each component in
// bands, the remaining scans shared out as evenly as the components allow.
std::vector<JpegScan> ManyScans(int total) {
  std::vector<JpegScan> scans = {{3, 0, 0, 0}};
  for (int c = 0; c < 3; ++c) {
    const int bands = (total - 1) / 3 + (c < (total - 1) % 3 ? 1 : 0);
    for (int b = 0; b < bands; ++b)
      scans.push_back({1, c, 1 + 63 * b / bands, 63 * (b + 1) / bands});
  }
  return scans;
}

// A small progressive JPEG whose frame header is rewritten to claim width x height.
std::vector<uint8_t> ClaimingJpeg(uint32_t width, uint32_t height) {
  std::vector<uint8_t> jpeg = HostileJpeg(64, 64, ManyScans(4));
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC2) {
      jpeg[i + 5] = static_cast<uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<uint8_t>(height);
      jpeg[i + 7] = static_cast<uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<uint8_t>(width);
      break;
    }
  }
  return jpeg;
}

// A 16-bit RGBA Adam7 PNG at the ceiling: the most work per pixel a PNG can ask (seven
// passes, 8 bytes a pixel to inflate and scale down), in smooth ramps so that it fits the bound.
std::vector<uint8_t> HostilePng(uint32_t side) {
  return carvox_test::CompressPng(
      {.width = side,
       .height = side,
       .depth = 16,
       .colour_type = PNG_COLOR_TYPE_RGB_ALPHA,
       .interlaced = true},
      [](png_structp png, png_infop) { png_set_compression_level(png, 1); },
      [side](uint32_t y, uint8_t* row) {
        for (uint32_t x = 0; x < side; ++x) {
          const uint16_t v[4] = {static_cast<uint16_t>(x * 21), static_cast<uint16_t>(y * 21),
                                 static_cast<uint16_t>((x + y) * 10), 0xFFFF};
          for (int c = 0; c < 4; ++c) {
            row[x * 8 + c * 2] = static_cast<uint8_t>(v[c] >> 8);
            row[x * 8 + c * 2 + 1] = static_cast<uint8_t>(v[c]);
          }
        }
      });
}

std::vector<uint8_t> HostileBytes(const std::string& name) {
  if (name == "png-16-bit-adam7-3072") return HostilePng(kCeilingSide);
  const uint32_t side = kCeilingSide;
  if (name == "claims-8192-progressive") return ClaimingJpeg(8192, 8192);
  if (name == "claims-3072-progressive") return ClaimingJpeg(side, side);
  if (name == "baseline-3072") return HostileJpeg(side, side, {});
  if (name == "32-scans-3072") return HostileJpeg(side, side, ManyScans(32));
  if (name == "32-scans-3072-truncated") {
    std::vector<uint8_t> bytes = HostileBytes("32-scans-3072");
    bytes.resize(bytes.size() * 9 / 10);
    return bytes;
  }
  if (name == "190-scans-3072") return HostileJpeg(side, side, ManyScans(190));
  std::abort();
}

const std::u16string& HostileFile(const std::string& name) {
  static std::map<std::string, std::u16string> files;
  auto found = files.find(name);
  if (found != files.end()) return found->second;
  std::vector<uint8_t> bytes = HostileBytes(name);
  if (bytes.size() > kFetchBound) std::abort();  // the art cache would never render it
  std::string path = Folder() + name;
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), out);
  std::fclose(out);
  return files.emplace(name, Wide(path)).first->second;
}

// One new track's art from the file, as FetchCover and FetchBackdrop render it.
bool RenderTrackArt(const std::u16string& source) {
  const std::u16string cover = Wide(Folder() + "hostile-cover.png");
  const std::u16string backdrop = Wide(Folder() + "hostile-bg.png");
  if (carvox::RenderCover(source, cover)) return carvox::RenderBackdrop(cover, backdrop);
  carvox::RenderBackdrop(source, backdrop);
  return false;
}

long ResidentKib() {
  long pages_total = 0, pages_resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(statm);
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The resident memory that one run of `run` on the source adds at its peak, in MiB, from a
// child process whose high-water mark starts at what it inherited.
double ChildPeakMib(const std::u16string& source, void (*run)(const std::u16string&)) {
  int fds[2];
  if (pipe(fds) != 0) return -1.0;
  pid_t child = fork();
  if (child == 0) {
    // Heap pages that earlier cases freed but the allocator kept would be counted in the base
    // and then reused unseen.
    malloc_trim(0);
    const long base = ResidentKib();
    run(source);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    double mib = static_cast<double>(usage.ru_maxrss - base) / 1024.0;
    ssize_t written = write(fds[1], &mib, sizeof mib);
    _exit(written == sizeof mib ? 0 : 1);
  }
  close(fds[1]);
  double mib = -1.0;
  if (child < 0 || read(fds[0], &mib, sizeof mib) != sizeof mib) mib = -1.0;
  close(fds[0]);
  if (child > 0) waitpid(child, nullptr, 0);
  return mib;
}

void HostileThumbnail(benchmark::State& state, const char* name, bool renders) {
  const std::u16string& source = HostileFile(name);
  for (auto _ : state) {
    if (RenderTrackArt(source) != renders) state.SkipWithError("unexpected render result");
  }
  state.counters["peak_mib"] =
      ChildPeakMib(source, [](const std::u16string& path) { RenderTrackArt(path); });
}
struct HostileCase {
  const char* name;  // HostileThumbnail/name
  const char* file;  // HostileFile's name
  bool renders;
};
constexpr HostileCase kHostileCases[] = {
    // A progressive header claiming 8192 x 8192: past the ceiling, refused from the header.
    {"claims_8192", "claims-8192-progressive", false},
    // The same claiming 3072 x 3072, with a few bytes of scans behind it: libjpeg fills what
    // the scans lack, so it renders, at the cost of a full decode.
    {"claims_3072", "claims-3072-progressive", true},
    {"baseline_3072", "baseline-3072", true},
    // The slowest decodable thumbnail we found: 3072 x 3072 in 4:4:4, 32 scans, near 8 MiB.
    {"scans_32_3072", "32-scans-3072", true},
    // Cut at 90 %: every scan read, then the decode fails, and the backdrop does not decode
    // again.
    {"scans_32_3072_truncated", "32-scans-3072-truncated", false},
    // 190 scans, one coefficient each: refused at the 33rd.
    {"scans_190_3072", "190-scans-3072", false},
    {"png_16_bit_adam7_3072", "png-16-bit-adam7-3072", true},
};

// Five timed pairs each, in the table's order.
const bool hostile_cases_registered = [] {
  for (const HostileCase& c : kHostileCases) {
    const std::string name = std::string("HostileThumbnail/") + c.name;
    benchmark::RegisterBenchmark(name.c_str(), HostileThumbnail, c.file, c.renders)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  return true;
}();

// The stand-in alone, past the renders' ceiling: a progressive header claiming 8192 x 8192
// needs 128 MiB of coefficients, which libjpeg's limit refuses before a pixel buffer exists.
void StandInDecodesAClaimPastTheCeiling(benchmark::State& state) {
  const std::u16string& source = HostileFile("claims-8192-progressive");
  auto decode = [](const std::u16string& path) {
    try {
      DecodeOnce(path);
    } catch (const carvox::platform::PlatformError&) {
    }
  };
  for (auto _ : state) decode(source);
  state.counters["peak_mib"] = ChildPeakMib(source, decode);
}
BENCHMARK(StandInDecodesAClaimPastTheCeiling)->Unit(benchmark::kMillisecond)->Iterations(5);

// From a stop to the end of a cover render that is decoding the slowest decodable thumbnail:
// the part of a shutdown that the art adds on Linux.
void StopDuringTheSlowestDecode(benchmark::State& state) {
  const std::u16string& source = HostileFile("32-scans-3072");
  const std::u16string cover = Wide(Folder() + "stopped-cover.png");
  for (auto _ : state) {
    carvox::ResetStopAndCommands();
    carvox::sim::ClearCallCounts();
    std::thread render([&] { carvox::RenderCover(source, cover); });
    // The decode has begun once the stand-in notes it; only then does the stop come.
    while (carvox::sim::CallCount("Imaging.Decode") == 0) std::this_thread::yield();
    const auto asked = std::chrono::steady_clock::now();
    carvox::RequestStop();
    render.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
  }
  carvox::ResetStopAndCommands();
}
BENCHMARK(StopDuringTheSlowestDecode)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

}  // namespace
