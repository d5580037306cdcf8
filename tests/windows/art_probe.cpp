// Writes the icons and renders covers and backdrops from small fixture images into the art
// folder, the same way on Linux and on Windows, so that the two builds' pixels can be
// compared. Only the main thread, which plays the worker.
#include <cstdio>
#include <string>
#include <vector>

#include "art/art_cache.h"
#include "art/art_folder.h"
#include "art/icon_paths.h"
#include "art/icons.h"
#include "art/images.h"
#include "platform/system.h"

namespace {

using carvox::platform::ToUtf8;

// Fixtures whose rendering cannot depend on the scaling filter: one colour all over, or a
// source already at the size the render scales to.
std::vector<uint8_t> Uniform(uint32_t width, uint32_t height, uint8_t b, uint8_t g, uint8_t r) {
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = b;
    pixels[i + 1] = g;
    pixels[i + 2] = r;
    pixels[i + 3] = 255;
  }
  return pixels;
}

std::vector<uint8_t> Pattern(uint32_t width, uint32_t height) {
  std::vector<uint8_t> pixels(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
      p[2] = static_cast<uint8_t>(((x / 8) + (y / 8)) % 2 == 0 ? 230 : 20);
      p[3] = 255;
    }
  }
  return pixels;
}

}  // namespace

int main() {
  if (carvox::platform::EnterWorkerApartment() != 0) {
    std::puts("art_probe: no COM apartment");
    return 1;
  }
  carvox::PrepareArtFolder();
  const std::u16string folder = carvox::ArtFolder();
  if (folder.empty()) {
    std::puts("art_probe: no art folder");
    return 1;
  }
  carvox::SynthesizeIcons();
  int failures = 0;
  for (int32_t i = 0; i < 4; ++i) {
    const char* path = carvox::IconPath(i);
    std::printf("icon %d: %s\n", i, path);
    if (path[0] == '\0') ++failures;
  }

  struct Fixture {
    const char* name;
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> pixels;
  } fixtures[] = {
      {"fixture-uniform.png", 64, 48, Uniform(64, 48, 30, 120, 200)},
      {"fixture-grey.png", 300, 300, Uniform(300, 300, 100, 100, 100)},
      {"fixture-cover-size.png", 176, 176, Pattern(176, 176)},
      {"fixture-backdrop-size.png", 190, 190, Pattern(190, 190)},
  };
  for (const Fixture& f : fixtures) {
    if (!carvox::WritePng(folder + carvox::platform::FromUtf8(f.name), f.width, f.height,
                          f.pixels)) {
      std::printf("art_probe: cannot write %s\n", f.name);
      ++failures;
    }
  }

  struct Render {
    bool cover;
    const char* source;
    const char* destination;
  } renders[] = {
      {true, "fixture-uniform.png", "probe-cover-uniform.png"},
      {true, "fixture-cover-size.png", "probe-cover-exact.png"},
      {false, "fixture-uniform.png", "probe-backdrop-uniform.png"},
      {false, "fixture-grey.png", "probe-backdrop-grey.png"},
      {false, "fixture-backdrop-size.png", "probe-backdrop-exact.png"},
  };
  for (const Render& r : renders) {
    std::u16string source = folder + carvox::platform::FromUtf8(r.source);
    std::u16string destination = folder + carvox::platform::FromUtf8(r.destination);
    bool ok = r.cover ? carvox::RenderCover(source, destination)
                      : carvox::RenderBackdrop(source, destination);
    std::printf("%s: %s\n", r.destination, ok ? "written" : "FAILED");
    if (!ok) ++failures;
  }
  std::printf("art folder: %s\n", ToUtf8(folder).c_str());
  carvox::platform::LeaveWorkerApartment();
  return failures == 0 ? 0 : 1;
}
