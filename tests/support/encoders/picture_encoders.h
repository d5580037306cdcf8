// The JPEG and PNG encoders that tests and benchmarks make their picture fixtures with:
// libjpeg and libpng writing to memory, so that a fixture's bytes never touch the stand-in
// decoder under test. Any thread.
#pragma once

#include <png.h>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace carvox_test {

struct JpegLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int components = 3;  // in each row handed over
  J_COLOR_SPACE colour_space = JCS_RGB;
};

// Compresses `height` rows. `configure` runs after jpeg_set_defaults (quality, sampling, a scan
// script, which must outlive the call); `row(y)` returns row y. Fixtures are well formed:
// libjpeg's default error handler ends the process on a misuse.
std::vector<uint8_t> CompressJpeg(const JpegLayout& layout,
                                  const std::function<void(jpeg_compress_struct&)>& configure,
                                  const std::function<const uint8_t*(uint32_t y)>& row);

struct PngLayout {
  uint32_t width = 0;
  uint32_t height = 0;
  int depth = 8;
  int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
  bool interlaced = false;  // Adam7
};

// Writes the PNG row by row, in every pass of an interlaced one, so that a large fixture costs
// no large buffer. `configure` runs after the header and before the info is written (chunks,
// limits, compression level); `fill(y, row)` writes row y, whose buffer starts zeroed.
std::vector<uint8_t> CompressPng(const PngLayout& layout,
                                 const std::function<void(png_structp, png_infop)>& configure,
                                 const std::function<void(uint32_t y, uint8_t* row)>& fill);

}  // namespace carvox_test
