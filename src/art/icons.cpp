// The transport icons: drawn with 4 x 4 supersampling, written to the art folder and
// published once in IconPaths. SynthesizeIcons runs on the worker; IconPath on the game thread.
#include "art/icons.h"

#include <atomic>
#include <cmath>
#include <cstring>

#include "art/art_folder.h"
#include "art/icon_paths.h"
#include "art/icon_raster.h"
#include "art/images.h"
#include "art/worker_state.h"
#include "platform/system.h"

namespace carvox {
namespace {

// Draws four icons from geometric tests, writes them as PNG files and makes their paths readable
// from another thread. SynthesizeIcons picks a shape function for each kIcons entry, Rasterize
// samples it into pixels, and Publish copies the path once the file is written. The art folder
// must be settled first, because an empty one ends the run before anything is drawn. The paths are
// filled before icons_ready is set with release order, and IconPath checks that flag with acquire
// order before it touches them.
struct IconFile {
  const char16_t* file_name;
  uint32_t size;
  float frame;
};

// Entries follow the kIconPlay to kIconNext indices, which also select the published path. Both
// sizes give the same scale: 32 units over 128 pixels and 14 over 56 are each 0.25 units per
// pixel.
constexpr IconFile kIcons[4] = {
    {u"icon-play.png", 128, 32.0f},
    {u"icon-pause.png", 128, 32.0f},
    {u"icon-prev.png", 56, 14.0f},
    {u"icon-next.png", 56, 14.0f},
};

// What one sample point of an icon shows.
struct Sample {
  bool covered;
  // Set only where covered is set as well, so the white count in Rasterize cannot exceed the
  // covered count and grey stays within 255.
  bool white;
};

// Compares squared distances, with 256 as the square of radius 16, so the disc just fills the
// 32-unit frame.
bool InDisc(float x, float y) {
  return (x - 16.0f) * (x - 16.0f) + (y - 16.0f) * (y - 16.0f) <= 256.0f;
}

Sample PlaySample(float x, float y) {
  float dy = std::fabs(y - 16.0f);
  // The right edge narrows linearly from the tip at x 22.5 on the centre line. At y 12.75, dy is
  // 3.25, half of 6.5, so the triangle ends at 17.5. It is covered but not white, which makes it
  // black on the white disc.
  bool triangle = x >= 12.5f && dy <= 6.5f && x <= 12.5f + 10.0f * (1.0f - dy / 6.5f);
  bool covered = InDisc(x, y);
  return {covered, covered && !triangle};
}

Sample PauseSample(float x, float y) {
  // Two bars, each 3.5 units wide with 3 between them, centred on x 16 and drawn black like the
  // triangle in PlaySample.
  bool bars =
      y >= 10.0f && y <= 22.0f && ((x >= 11.0f && x <= 14.5f) || (x >= 17.5f && x <= 21.0f));
  bool covered = InDisc(x, y);
  return {covered, covered && !bars};
}

Sample NextSample(float x, float y) {
  float dy = std::fabs(y - 7.0f);
  // There is no disc here: the shape itself is white and the rest transparent. The tip reaches x
  // 10, half a unit short of the bar.
  bool triangle = x >= 1.0f && dy <= 6.0f && x <= 1.0f + 9.0f * (1.0f - dy / 6.0f);
  bool bar = x >= 10.5f && x <= 13.0f && y >= 1.0f && y <= 13.0f;
  bool covered = triangle || bar;
  return {covered, covered};
}

Sample PreviousSample(float x, float y) {
  // Mirrors about x 7, so a sample at 12 tests the next icon at 2. This holds only for a frame 14
  // units wide.
  return NextSample(14.0f - x, y);
}

template <class Shape>
std::vector<uint8_t> Rasterize(uint32_t width, uint32_t height, float frame, Shape shape) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0);
  // Leaves before the division by width below; a height of zero needs no check because the loop
  // then does not run.
  if (width == 0) return pixels;
  const float u = frame / static_cast<float>(width);
  uint8_t* out = pixels.data();
  for (uint32_t i = 0; i < height; ++i) {
    for (uint32_t j = 0; j < width; ++j, out += 4) {
      int a = 0;
      int b = 0;
      for (int k = 0; k < 4; ++k) {
        // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel, symmetrical about its centre.
        // The same scale u serves both axes, so shapes are not stretched.
        const float y = (static_cast<float>(i) + (static_cast<float>(k) + 0.5f) * 0.25f) * u;
        for (int l = 0; l < 4; ++l) {
          const float x = (static_cast<float>(j) + (static_cast<float>(l) + 0.5f) * 0.25f) * u;
          Sample s = shape(x, y);
          a += s.covered ? 1 : 0;
          b += s.white ? 1 : 0;
        }
      }
      uint8_t grey = 0;
      if (a > 0) {
        // Averaged over the covered samples only, as straight alpha needs; counting empty ones
        // would darken the edges. With 8 covered and 4 white, grey is 128, and the alpha below is
        // also 128, from 8 of 16 samples.
        grey = static_cast<uint8_t>(static_cast<float>(b * 255) / static_cast<float>(a) + 0.5f);
      }
      out[0] = grey;
      out[1] = grey;
      out[2] = grey;
      out[3] = static_cast<uint8_t>(static_cast<float>(a * 255) * 0.0625f + 0.5f);
    }
  }
  return pixels;
}

void Publish(int index, const std::string& path) {
  // A path that does not fit with its terminator is dropped, not cut, since a shortened path would
  // name a different file.
  if (path.empty() || path.size() >= kIconPathCapacity) return;
  std::memcpy(worker_thread.icon_paths.paths[index], path.c_str(), path.size() + 1);
}

}  // namespace

std::vector<uint8_t> RasterizePlayIcon(uint32_t width, uint32_t height, float frame) {
  return Rasterize(width, height, frame, PlaySample);
}

std::vector<uint8_t> RasterizePauseIcon(uint32_t width, uint32_t height, float frame) {
  return Rasterize(width, height, frame, PauseSample);
}

std::vector<uint8_t> RasterizeSkipIcon(uint32_t width, uint32_t height, float frame,
                                       int32_t index) {
  if (index == kIconPrevious) return Rasterize(width, height, frame, PreviousSample);
  return Rasterize(width, height, frame, NextSample);
}

void SynthesizeIcons() {
  const std::u16string& folder = ArtFolder();
  // The ready flag stays clear here, so a later run with a folder can still publish.
  if (folder.empty()) return;
  // Once published the entries never change; a worker restart only rewrites the files.
  const bool publish = !worker_thread.icon_paths.icons_ready.load(std::memory_order_acquire);
  for (int index = 0; index < 4; ++index) {
    const IconFile& icon = kIcons[index];
    std::vector<uint8_t> pixels;
    if (index == kIconPlay) {
      pixels = RasterizePlayIcon(icon.size, icon.size, icon.frame);
    } else if (index == kIconPause) {
      pixels = RasterizePauseIcon(icon.size, icon.size, icon.frame);
    } else {
      pixels = RasterizeSkipIcon(icon.size, icon.size, icon.frame, index);
    }
    std::u16string path = folder + icon.file_name;
    // WritePng comes first in the condition, so the file is rewritten on each run even when
    // publish is false.
    if (WritePng(path, icon.size, icon.size, pixels) && publish) {
      Publish(index, platform::ToUtf8(path));
    }
  }
  // Set also when some icons failed: the card then draws without them.
  if (publish) worker_thread.icon_paths.icons_ready.store(true, std::memory_order_release);
}

const char* IconPath(int32_t index) {
  // The cast turns negative indices into large numbers, so one comparison rejects both ends: -1
  // becomes 4294967295.
  if (static_cast<uint32_t>(index) > 3) return "";
  if (!worker_thread.icon_paths.icons_ready.load(std::memory_order_acquire)) return "";
  // Points into the shared storage itself, so the caller must not free it.
  return worker_thread.icon_paths.paths[index];
}

}  // namespace carvox
