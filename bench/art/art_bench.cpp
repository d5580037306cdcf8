// What the worker pays for artwork: a cover from a 640 x 640 JPEG thumbnail (also as a ratio to
// decoding that JPEG alone; the goal is at most twice), a backdrop from the cover, the icons.
// Benchmark thread.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "art/art_cache.h"
#include "art/icons.h"
#include "art/images.h"
#include "platform/imaging.h"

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
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long length = 0;
  jpeg_mem_dest(&info, &buffer, &length);
  info.image_width = size;
  info.image_height = size;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < size) {
    JSAMPROW row = &rgb[info.next_scanline * size * 3];
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  std::vector<uint8_t> out(buffer, buffer + length);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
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

void DecodeJpeg(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = carvox::platform::OpenImageFile(JpegPath());
    uint32_t w = 0, h = 0;
    frame->GetSize(&w, &h);
    benchmark::DoNotOptimize(w);
  }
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
    auto frame = carvox::platform::OpenImageFile(JpegPath());
    auto decoded = Clock::now();
    frame.reset();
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

}  // namespace
