// The imaging stand-in's parts, shared by its files: the decoders and the PNG writer
// (imaging_codecs_sim.cpp) and the scaler (imaging_scaler_sim.cpp). Worker thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "platform/imaging.h"

namespace carvox::platform::sim_imaging {

// A header that claims more than this is refused before anything is allocated for it, so a
// small hostile file cannot ask for gigabytes.
constexpr uint32_t kMaxSide = 16384;
constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

inline bool SizeAllowed(uint64_t width, uint64_t height) {
  return width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}
struct Bitmap {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;  // straight alpha, stride width x 4
};

// Each decoder reads the header, and the pixels too when out is given; the size is the
// header's. False for a file it cannot read.
using ReadImage = bool (*)(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height,
                           Bitmap* out, DecodeStopQuery stop);

bool ReadPng(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height, Bitmap* out,
             DecodeStopQuery stop);
bool ReadJpeg(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height, Bitmap* out,
              DecodeStopQuery stop);
bool ReadBmp(const std::vector<uint8_t>& file, uint32_t* width, uint32_t* height, Bitmap* out,
             DecodeStopQuery stop);

// Writes width x height BGRA pixels (stride width x 4) to the open file as a PNG.
bool WritePngFile(std::FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height);

// Scales the source to dw x dh and writes the rectangle of it to out, rows stride apart.
void ScaleArea(const Bitmap& source, uint32_t dw, uint32_t dh, const PixelRect& rect,
               uint32_t stride, uint8_t* out);

}  // namespace carvox::platform::sim_imaging
