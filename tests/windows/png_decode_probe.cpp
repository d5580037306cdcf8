// PNG fixtures whose decode no scaling filter can change (each copied at its own size), to
// hold the Linux imaging stand-in to what WIC hands over: samples as stored, no gamma,
// 16-bit samples scaled to 8 bits, tRNS as alpha. Main thread.
//   png_decode_probe write <folder>            (Linux) writes the fixtures
//   png_decode_probe decode <fixtures> <out>   decodes each through the imaging seam into
//                                              <out>/<name>.bgra: width, height, BGRA bytes
//   png_decode_probe compare <a> <b>           (Linux) every byte within 1, same sizes
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/imaging.h"
#include "platform/platform_error.h"
#include "platform/system.h"

#if !defined(_WIN32)
#include <png.h>
#endif

namespace {

// Decode and Compare walk this list, while Write walks kFixtureSpecs, which needs libpng's
// constants and so is not built on Windows. The two lists must hold the same names: one found only
// here is never written, and Compare then reports its decode as missing.
const char* const kFixtures[] = {
    "rgb16.png",        "rgb8-gamma1.png",        "rgb16-trns.png",
    "rgba16-adam7.png", "grey16-trns-gamma1.png", "palette4-trns.png",
};

// Turns each char into one UTF-16 unit with no UTF-8 decoding, so the folders given on the command
// line have to be ASCII.
std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The file is closed before `ok` is looked at, so a short write still closes it, and an error that
// shows only when the last buffer is flushed also makes the result false.
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && ok;
}

// Goes on after a fixture that fails, so one run reports on the whole list; the result is 1 if the
// apartment or any fixture failed.
int Decode(const std::string& fixtures, const std::string& out) {
  if (carvox::platform::EnterWorkerApartment() != 0) {
    std::puts("png_decode_probe: no COM apartment");
    return 1;
  }
  int failures = 0;
  for (const char* name : kFixtures) {
    try {
      auto frame = carvox::platform::OpenImageFile(Wide(fixtures + "/" + name));
      uint32_t w = 0, h = 0;
      frame->GetSize(&w, &h);
      // Eight bytes of header, then four per pixel: a 32x32 fixture gives 8 + 4096 = 4104 bytes.
      // The cast makes the product size_t before it can overflow 32 bits.
      std::vector<uint8_t> dump(8 + static_cast<size_t>(w) * h * 4);
      // Both sizes are stored low byte first whatever the machine, so dumps from two systems can
      // be compared byte for byte: a width of 32 becomes 20 00 00 00.
      for (int i = 0; i < 4; ++i) {
        dump[i] = static_cast<uint8_t>(w >> (8 * i));
        dump[4 + i] = static_cast<uint8_t>(h >> (8 * i));
      }
      // Asking for the frame's own size keeps scaling out of the result. Rows are packed at w * 4
      // bytes, and the size passed leaves out the header that the pixels are written behind.
      frame->CopyScaledPixels(w, h, nullptr, w * 4, static_cast<uint32_t>(dump.size() - 8),
                              dump.data() + 8);
      // Thrown so that a failed write takes the same path as a failed decode: one printed line and
      // one more failure.
      if (!WriteFile(out + "/" + name + ".bgra", dump)) throw carvox::platform::PlatformError(1);
      std::printf("%s: %ux%u decoded\n", name, w, h);
    } catch (const carvox::platform::PlatformError& error) {
      std::printf("%s: decode failed, 0x%08X\n", name, error.code());
      ++failures;
    }
  }
  // Each frame is local to its try block, so the last one is gone before the apartment is left.
  carvox::platform::LeaveWorkerApartment();
  return failures == 0 ? 0 : 1;
}

#if !defined(_WIN32)
// True means only that the file could be opened; Compare checks for itself that enough bytes came
// back.
bool ReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  bytes->clear();
  uint8_t chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0)
    bytes->insert(bytes->end(), chunk, chunk + got);
  std::fclose(file);
  return true;
}

// One fixture: colour type, depth, interlace, gAMA, tRNS, and samples at the file's depth
// from a formula that walks each channel through its whole range.
struct Fixture {
  const char* name;
  int colour_type;
  // Bits per sample, or per palette index for the palette fixture.
  int depth;
  bool interlaced;
  double gamma;  // 0: no gAMA
  // For the palette fixture an alpha for each entry, for the others one colour that turns
  // transparent.
  bool trns;
};

const Fixture kFixtureSpecs[] = {
    {"rgb16.png", PNG_COLOR_TYPE_RGB, 16, false, 0.0, false},
    {"rgb8-gamma1.png", PNG_COLOR_TYPE_RGB, 8, false, 1.0, false},
    {"rgb16-trns.png", PNG_COLOR_TYPE_RGB, 16, false, 0.0, true},
    {"rgba16-adam7.png", PNG_COLOR_TYPE_RGB_ALPHA, 16, true, 0.0, false},
    {"grey16-trns-gamma1.png", PNG_COLOR_TYPE_GRAY, 16, false, 1.0, true},
    {"palette4-trns.png", PNG_COLOR_TYPE_PALETTE, 4, false, 0.0, true},
};

constexpr uint32_t kSide = 32;
// The tRNS key; the sample formula below meets it at (0, 0) and misses it by one at (1, 0).
constexpr uint16_t kKey[3] = {0x8000, 0x4000, 0x1234};

// The palette case must come first: its fixture also has trns set, and the key values would not
// fit a 4-bit index.
uint16_t Sample(const Fixture& f, uint32_t x, uint32_t y, int channel) {
  if (f.colour_type == PNG_COLOR_TYPE_PALETTE) return static_cast<uint16_t>((x + y * 3) % 16);
  const uint32_t top = (1u << f.depth) - 1;
  // The pixels at x = 0 and x = 1 differ only in the low byte, 0x8000 against 0x8001 in the first
  // channel. A decoder that cut samples to 8 bits before comparing them with the key would make
  // both transparent.
  if (f.trns && y == 0 && x < 2) {
    const uint16_t key = kKey[f.colour_type == PNG_COLOR_TYPE_GRAY ? 0 : channel];
    return static_cast<uint16_t>(key + x);
  }
  // At 16 bits the step is 65536 / 1024 = 64, which spreads the range over the whole picture. At 8
  // bits the division gives 0, so it is raised to 1 and the first channel repeats every 256
  // pixels, or eight rows.
  const uint32_t step = std::max(1u, (top + 1) / (kSide * kSide));
  // For a 16-bit fixture, channel 1 at (1, 0) gets 1 * 64 * 2 + 0x3333 = 0x33B3. The mask wraps
  // larger results back into the sample's range.
  return static_cast<uint16_t>(((y * kSide + x) * step * (channel + 1) + channel * 0x3333) & top);
}

bool WriteFixture(const std::string& folder, const Fixture& f) {
  std::FILE* file = std::fopen((folder + "/" + f.name).c_str(), "wb");
  if (file == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, kSide, kSide, f.depth, f.colour_type,
               f.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[16];
  png_byte palette_alpha[16];
  if (f.colour_type == PNG_COLOR_TYPE_PALETTE) {
    for (int i = 0; i < 16; ++i) {
      palette[i] = {static_cast<png_byte>(i * 16 + 3), static_cast<png_byte>(250 - i * 13),
                    static_cast<png_byte>((i * 71) % 256)};
      // Alpha runs evenly from 0 for entry 0 to 255 for entry 15.
      palette_alpha[i] = static_cast<png_byte>(i * 17);
    }
    png_set_PLTE(png, info, palette, 16);
    if (f.trns) png_set_tRNS(png, info, palette_alpha, 16, nullptr);
  } else if (f.trns) {
    // libpng takes the grey member for grey images and the other three for RGB, so one key serves
    // both.
    png_color_16 key{};
    key.gray = kKey[0];
    key.red = kKey[0];
    key.green = kKey[1];
    key.blue = kKey[2];
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  // A file gamma of 1.0 declares linear samples, so a decoder that applied it would visibly change
  // the values. It has to be set before png_write_info writes the chunks.
  if (f.gamma != 0.0) png_set_gAMA(png, info, f.gamma);
  png_write_info(png, info);
  const int channels = f.colour_type == PNG_COLOR_TYPE_RGB         ? 3
                       : f.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                                                                   : 1;
  std::vector<std::vector<uint8_t>> rows(kSide);
  for (uint32_t y = 0; y < kSide; ++y) {
    // Rounded up to whole bytes: 32 indices of 4 bits take 16. The zero fill matters because the
    // packed branch below ORs its samples in.
    rows[y].assign((kSide * channels * f.depth + 7) / 8, 0);
    for (uint32_t x = 0; x < kSide; ++x) {
      for (int c = 0; c < channels; ++c) {
        const uint16_t v = Sample(f, x, y, c);
        const size_t i = static_cast<size_t>(x) * channels + c;
        if (f.depth == 16) {
          // PNG stores 16-bit samples high byte first.
          rows[y][i * 2] = static_cast<uint8_t>(v >> 8);
          rows[y][i * 2 + 1] = static_cast<uint8_t>(v);
        } else if (f.depth == 8) {
          rows[y][i] = static_cast<uint8_t>(v);
        } else {
          // The leftmost sample goes into the high bits: at depth 4, sample 0 is shifted by 4 and
          // sample 1 by 0, both in byte 0.
          rows[y][i * f.depth / 8] |= static_cast<uint8_t>(v << (8 - f.depth - i * f.depth % 8));
        }
      }
    }
  }
  std::vector<png_bytep> pointers;
  // These point into the rows' own storage, so no row may be resized until the image is written.
  for (auto& row : rows) pointers.push_back(row.data());
  png_write_image(png, pointers.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

int Write(const std::string& folder) {
  for (const Fixture& f : kFixtureSpecs) {
    if (!WriteFixture(folder, f)) {
      std::printf("%s: cannot write\n", f.name);
      return 1;
    }
  }
  return 0;
}

int Compare(const std::string& a, const std::string& b) {
  int differing = 0;
  for (const char* name : kFixtures) {
    std::vector<uint8_t> x, y;
    if (!ReadFile(a + "/" + name + ".bgra", &x) || !ReadFile(b + "/" + name + ".bgra", &y) ||
        x.size() < 8 || y.size() < 8) {
      std::printf("%s: missing decode\n", name);
      ++differing;
      continue;
    }
    // The header is compared too, since 16x64 and 32x32 have the same length.
    if (x.size() != y.size() || std::memcmp(x.data(), y.data(), 8) != 0) {
      std::printf("%s: the sizes differ\n", name);
      ++differing;
      continue;
    }
    int worst = 0;
    size_t worst_at = 0;
    for (size_t i = 8; i < x.size(); ++i) {
      const int d = std::abs(static_cast<int>(x[i]) - static_cast<int>(y[i]));
      // Strictly greater, so the pixel reported is the first with the largest difference, counted
      // row by row.
      if (d > worst) {
        worst = d;
        worst_at = (i - 8) / 4;
      }
    }
    // One step is left for rounding from 16 to 8 bits: 0x00C0 gives 0 when cut and 1 when rounded.
    if (worst <= 1) {
      std::printf("%s: every sample within %d\n", name, worst);
    } else {
      std::printf("%s: off by %d at pixel %zu\n", name, worst, worst_at);
      ++differing;
    }
  }
  return differing == 0 ? 0 : 1;
}
#endif

}  // namespace

// Exit code 2 means wrong usage, which on Windows includes write and compare; 1 means the chosen
// mode failed.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "decode" && argc == 4) return Decode(argv[2], argv[3]);
#if !defined(_WIN32)
  if (mode == "write" && argc == 3) return Write(argv[2]);
  if (mode == "compare" && argc == 4) return Compare(argv[2], argv[3]);
#endif
  std::fprintf(stderr, "usage: %s write <folder> | decode <fixtures> <out> | compare <a> <b>\n",
               argv[0]);
  return 2;
}
