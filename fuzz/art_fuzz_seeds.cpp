// Writes the seed corpus of fuzz_art_images into the folder named on the command line: small
// PNGs (RGBA, grey, palette, 16-bit, interlaced), JPEGs (baseline, progressive, grey, CMYK)
// and BMPs (8, 24, 32 bits), the pictures made by the tests' own encoders. Run once, by hand.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/encoders/picture_encoders.h"

namespace {

// Set once by main before the first save and read by Save for each file. Save adds the slash
// itself, so the argument needs none.
std::string folder;

// The folder must already exist, since fopen creates only the file. A file of the same name is
// overwritten, and one that cannot be opened ends the whole run with status 1.
void Save(const std::string& name, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen((folder + "/" + name).c_str(), "wb");
  if (file == nullptr) std::exit(1);
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

// Samples per pixel, not bytes: a palette pixel is one index, and the depth is multiplied in by
// SavePng.
int Channels(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_RGB_ALPHA:
      return 4;
    case PNG_COLOR_TYPE_RGB:
      return 3;
    default:
      return 1;  // grey, palette
  }
}

void SavePng(const std::string& name, int width, int height, int colour_type, int depth,
             bool interlaced) {
  const carvox_test::PngLayout layout{.width = static_cast<uint32_t>(width),
                                      .height = static_cast<uint32_t>(height),
                                      .depth = depth,
                                      .colour_type = colour_type,
                                      .interlaced = interlaced};
  // Counted in bits and rounded up to whole bytes: 4 pixels of 16-bit RGB are 4 * 3 * 16 = 192
  // bits, so 24 bytes.
  const size_t row_bytes = (static_cast<size_t>(width) * Channels(colour_type) * depth + 7) / 8;
  Save(name, carvox_test::CompressPng(
                 layout,
                 [&](png_structp png, png_infop info) {
                   if (colour_type != PNG_COLOR_TYPE_PALETTE) return;
                   png_color palette[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
                   png_set_PLTE(png, info, palette, 4);
                   // Fewer alphas than colours: index 0 is fully transparent, 1 about half, and 2
                   // and 3 stay opaque, as PNG treats entries without an alpha.
                   png_byte alpha[2] = {0, 128};
                   png_set_tRNS(png, info, alpha, 2, nullptr);
                 },
                 [&](uint32_t y, uint8_t* row) {
                   for (size_t i = 0; i < row_bytes; ++i) {
                     // Depends only on the position, so a row asked for twice comes out the same.
                     // Byte 2 of row 3 is 14 + 39 = 53, which the palette mask turns into index 1.
                     row[i] = static_cast<uint8_t>((i * 7 + y * 13) & 0xFF);
                     if (colour_type == PNG_COLOR_TYPE_PALETTE) row[i] &= 0x03;  // indices 0..3
                   }
                 }));
}

// The component count must fit the colour space: 3 for RGB, 1 for grey, 4 for CMYK.
void SaveJpeg(const std::string& name, int width, int height, int components, J_COLOR_SPACE space,
              bool progressive) {
  const carvox_test::JpegLayout layout{.width = static_cast<uint32_t>(width),
                                       .height = static_cast<uint32_t>(height),
                                       .components = components,
                                       .colour_space = space};
  // One buffer serves all rows, so a returned pointer holds its row only until the next call.
  std::vector<uint8_t> row(static_cast<size_t>(width) * components);
  Save(name, carvox_test::CompressJpeg(
                 layout,
                 [&](jpeg_compress_struct& info) {
                   jpeg_set_quality(&info, 80, TRUE);
                   if (progressive) jpeg_simple_progression(&info);
                 },
                 [&](uint32_t y) -> const uint8_t* {
                   for (size_t i = 0; i < row.size(); ++i)
                     row[i] = static_cast<uint8_t>((i * 3 + y * 5) & 0xFF);
                   return row.data();
                 }));
}

void SaveBmp(const std::string& name, int width, int height, int bits) {
  // BMP rows are padded to a multiple of 4 bytes: 7 pixels of 24 bits are 168 bits, or 21 bytes,
  // and take 24.
  int row_bytes = (width * bits + 31) / 32 * 4;
  int palette = bits == 8 ? 256 * 4 : 0;
  // The file header's 14 bytes and the info header's 40, then the colour table; pixels start at
  // 1078 for 8 bits, otherwise at 54.
  int offset = 54 + palette;
  std::vector<uint8_t> out(static_cast<size_t>(offset + row_bytes * height), 0);
  // Writes little-endian, as BMP requires, whatever the host's byte order.
  auto put32 = [&out](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  out[0] = 'B';
  out[1] = 'M';
  put32(2, static_cast<uint32_t>(out.size()));
  put32(10, static_cast<uint32_t>(offset));
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  // Planes and bit count are 16-bit fields whose high bytes stay zero from the initial fill, as
  // does the compression field, meaning uncompressed.
  out[26] = 1;
  out[28] = static_cast<uint8_t>(bits);
  // Starts right after the headers, so with 8 bits it fills the colour table too. Its 256 entries
  // make every pixel byte a valid index.
  for (size_t i = 54; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i * 11);
  Save(name, out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: art_fuzz_seeds FOLDER\n");
    return 2;
  }
  folder = argv[1];
  SavePng("rgba.png", 9, 7, PNG_COLOR_TYPE_RGB_ALPHA, 8, false);
  SavePng("grey.png", 5, 11, PNG_COLOR_TYPE_GRAY, 8, false);
  SavePng("palette.png", 8, 8, PNG_COLOR_TYPE_PALETTE, 8, false);
  SavePng("rgb16.png", 4, 4, PNG_COLOR_TYPE_RGB, 16, false);
  SavePng("interlaced.png", 12, 10, PNG_COLOR_TYPE_RGB, 8, true);
  SaveJpeg("baseline.jpg", 24, 16, 3, JCS_RGB, false);
  SaveJpeg("progressive.jpg", 17, 23, 3, JCS_RGB, true);
  SaveJpeg("grey.jpg", 16, 8, 1, JCS_GRAYSCALE, false);
  SaveJpeg("cmyk.jpg", 8, 8, 4, JCS_CMYK, false);
  SaveBmp("bits8.bmp", 5, 3, 8);
  SaveBmp("bits24.bmp", 7, 4, 24);
  SaveBmp("bits32.bmp", 3, 5, 32);
  return 0;
}
