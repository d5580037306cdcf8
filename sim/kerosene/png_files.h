// PNG files for kerosene-sim: reading textures, writing screenshots, and the patterned
// thumbnails that the simulated media apps publish. Main thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kerosene {

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;  // straight alpha, rows top to bottom
};

// libpng on Linux, WIC on Windows; path is UTF-8. ReadPng refuses pictures over 8192 pixels
// a side, which no card picture has. WritePng leaves no partial file behind.
bool ReadPng(const std::string& path, RgbaImage* image);
bool WritePng(const std::string& path, const RgbaImage& image);
std::vector<uint8_t> EncodePng(const RgbaImage& image);

#if defined(_WIN32)
// A PNG in memory decoded by WIC (the colour glyphs of emoji fonts).
bool DecodePng(const uint8_t* data, size_t size, RgbaImage* image);
#endif

// A small square picture (stripes, a disc, a colour per seed), encoded as PNG.
std::vector<uint8_t> PatternThumbnail(int seed, int size = 96);

}  // namespace kerosene
