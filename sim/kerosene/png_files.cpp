// PNG files for kerosene-sim: reading textures, writing screenshots, and the patterned
// thumbnails that the simulated media apps publish. Main thread.
#include "kerosene/png_files.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#if !defined(_WIN32)
#include <png.h>
#endif

namespace kerosene {

#if !defined(_WIN32)

bool ReadPng(const std::string& path, RgbaImage* image) {
  png_image png;
  // libpng's simplified API requires the struct zeroed and its version set before the first call.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&png, path.c_str()) == 0) return false;
  // Set after the header is read, because that call fills in the file's own format. From here
  // PNG_IMAGE_SIZE counts four bytes a pixel and the final read converts to them.
  png.format = PNG_FORMAT_RGBA;
  // Textures come from files anyone can write; refuse sizes no card picture has.
  if (png.width == 0 || png.height == 0 || png.width > 8192 || png.height > 8192) {
    png_image_free(&png);
    return false;
  }
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, pixels.data(), 0, nullptr) == 0) {
    png_image_free(&png);
    return false;
  }
  // The caller's image is touched only after a full decode, so a failed read leaves it as it was.
  image->width = static_cast<int>(png.width);
  image->height = static_cast<int>(png.height);
  image->pixels = std::move(pixels);
  return true;
}

namespace {

png_image WriterFor(const RgbaImage& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = static_cast<png_uint_32>(image.width);
  png.height = static_cast<png_uint_32>(image.height);
  png.format = PNG_FORMAT_RGBA;
  return png;
}

}  // namespace

bool WritePng(const std::string& path, const RgbaImage& image) {
  png_image png = WriterFor(image);
  return png_image_write_to_file(&png, path.c_str(), 0, image.pixels.data(), 0, nullptr) != 0;
}

std::vector<uint8_t> EncodePng(const RgbaImage& image) {
  png_image png = WriterFor(image);
  png_alloc_size_t size = 0;
  // With a null buffer this call only measures; the second one writes into a buffer of that size.
  if (png_image_write_to_memory(&png, nullptr, &size, 0, image.pixels.data(), 0, nullptr) == 0) {
    return {};
  }
  std::vector<uint8_t> bytes(size);
  if (png_image_write_to_memory(&png, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr) ==
      0) {
    return {};
  }
  bytes.resize(size);
  return bytes;
}

#else
// The Windows build reads and writes files through WIC (png_files_win.cpp); the apps'
// thumbnails, made in memory, are PNGs with stored (uncompressed) deflate blocks, which any
// decoder reads.

namespace {

uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0) {
  // Inverting on entry and on exit lets a previous result be passed back as crc to continue over
  // more data.
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void PutBig32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  PutBig32(out, static_cast<uint32_t>(data.size()));
  // The length field counts the data alone, but the checksum covers type and data, so it starts
  // after the length.
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  PutBig32(out, Crc32(out.data() + start, out.size() - start));
}

}  // namespace

std::vector<uint8_t> EncodePng(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return {};
  }
  // Each row: filter type 0, then the RGBA bytes as they are.
  const size_t row = static_cast<size_t>(image.width) * 4;
  std::vector<uint8_t> raw;
  raw.reserve((row + 1) * image.height);
  for (int y = 0; y < image.height; ++y) {
    raw.push_back(0);
    const uint8_t* line = image.pixels.data() + row * y;
    raw.insert(raw.end(), line, line + row);
  }
  std::vector<uint8_t> zlib = {0x78, 0x01};
  // A stored block holds at most 65535 bytes, as its length has 16 bits. A 200 by 200 image has
  // 160200 raw bytes and takes blocks of 65535, 65535 and 29130; only the last carries the final
  // flag 1.
  for (size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const size_t length = std::min<size_t>(65535, raw.size() - at);
    zlib.push_back(at + length == raw.size() ? 1 : 0);
    // The length goes low byte first, then its complement: 36960 (0x9060), the raw size of a 96 by
    // 96 image, is written as 60 90 9F 6F.
    zlib.push_back(static_cast<uint8_t>(length));
    zlib.push_back(static_cast<uint8_t>(length >> 8));
    zlib.push_back(static_cast<uint8_t>(~length));
    zlib.push_back(static_cast<uint8_t>(~length >> 8));
    zlib.insert(zlib.end(), raw.begin() + at, raw.begin() + at + length);
  }
  // Adler-32 over the raw bytes, not the block headers. Unlike the block lengths, it is stored
  // high byte first.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  PutBig32(zlib, (b << 16) | a);

  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  PutBig32(header, static_cast<uint32_t>(image.width));
  PutBig32(header, static_cast<uint32_t>(image.height));
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter, no interlace
  PutChunk(out, "IHDR", header);
  PutChunk(out, "IDAT", zlib);
  PutChunk(out, "IEND", {});
  return out;
}
#endif

std::vector<uint8_t> PatternThumbnail(int seed, int size) {
  RgbaImage image;
  image.width = size;
  image.height = size;
  image.pixels.resize(static_cast<size_t>(size) * size * 4);
  // Hues spread around the wheel so that neighbouring tracks differ at a glance.
  double hue = std::fmod(seed * 137.508, 360.0) / 60.0;
  // Each colour channel reads the same curve at its own shift: rising over 0 to 1, full to 3,
  // falling to 4, then zero, lifted to a floor of 0.25. Seed 0 has hue 0 and gives red 1.0, green
  // 0.25, blue 0.25; seed 1 has hue about 2.29 and comes out mostly green.
  auto channel = [hue](double shift) {
    double h = std::fmod(hue + shift, 6.0);
    double v = h < 1 ? h : h < 3 ? 1.0 : h < 4 ? 4.0 - h : 0.0;
    return 0.25 + 0.75 * v;
  };
  double r = channel(2.0), g = channel(0.0), b = channel(4.0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // Diagonal stripes: x + y from 0 to 11 is bright, 12 to 23 dimmed, and so on.
      double shade = ((x + y) / 12) % 2 == 0 ? 1.0 : 0.7;
      double dx = x - size * 0.62, dy = y - size * 0.4;
      // The radius is about 0.22 of the size: at 96 pixels, roughly 21 around the point (59.5,
      // 38.4).
      bool disc = dx * dx + dy * dy < size * size * 0.05;
      // Outside the disc the light grows from 0.6 at the top row to nearly 1.0 at the bottom; the
      // disc ignores both stripes and gradient.
      double light = disc ? 1.25 : shade * (0.6 + 0.4 * y / size);
      uint8_t* p = &image.pixels[(static_cast<size_t>(y) * size + x) * 4];
      // In the disc a full channel reaches 318.75, and converting a double beyond 255 to uint8_t
      // is undefined, hence the cap.
      p[0] = static_cast<uint8_t>(std::fmin(255.0, 255.0 * r * light));
      p[1] = static_cast<uint8_t>(std::fmin(255.0, 255.0 * g * light));
      p[2] = static_cast<uint8_t>(std::fmin(255.0, 255.0 * b * light));
      p[3] = 255;
    }
  }
  return EncodePng(image);
}

}  // namespace kerosene
