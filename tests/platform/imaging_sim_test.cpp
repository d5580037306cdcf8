// The imaging stand-in that the artwork renders through: decoding as WIC does, reading the
// header first, its size and scan limits, stopping, the area-averaging scaler and the window
// copy. Test thread.
#include <gtest/gtest.h>

#include <png.h>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "art/art_fixture.h"
#include "platform/imaging.h"
#include "platform/platform_error.h"
#include "platform/sim/sim_desktop.h"
#include "support/encoders/picture_encoders.h"

namespace carvox_test {
namespace {

using carvox::platform::ImageFrame;
using carvox::platform::OpenImageFile;
using carvox::platform::PixelRect;
using carvox::platform::PlatformError;

class ImagingSimTest : public ArtTest {
 protected:
  // Each call writes to the same path, so a new Open replaces the file behind an earlier frame.
  // Since the pixels are decoded at the first copy and not at the open, a test should finish with
  // one frame before it opens the next.
  std::unique_ptr<ImageFrame> Open(const std::vector<uint8_t>& bytes) {
    std::string path = temp() + "image";
    WriteBytes(path, bytes);
    return OpenImageFile(Wide(path));
  }
  // sw and sh are the source's size, dw and dh the size of the whole scaled picture. rect is a
  // window in the scaled picture, not in the source.
  struct ScaleCase {
    std::string name;
    uint32_t sw, sh, dw, dh;
    PixelRect rect;
  };
  // Runs each case on a noise picture and compares every byte with the reference.
  void ExpectScalesLikeTheReference(const std::vector<ScaleCase>& cases, std::mt19937& random);

  // A null rect asks for the whole scaled picture. The rows are packed, 4 bytes a pixel, and the
  // buffer is exactly as large as needed.
  static Image Scaled(ImageFrame& frame, uint32_t width, uint32_t height) {
    Image out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
    frame.CopyScaledPixels(width, height, nullptr, width * 4,
                           static_cast<uint32_t>(out.bgra.size()), out.bgra.data());
    return out;
  }
};

uint8_t Grey77(uint32_t, uint32_t) {
  return 77;
}

// A grey PNG of any size written row by row, so that large fixtures cost no large buffer.
std::vector<uint8_t> GreyPng(uint32_t width, uint32_t height,
                             uint8_t (*grey)(uint32_t x, uint32_t y) = Grey77) {
  return CompressPng(
      {.width = width, .height = height, .depth = 8, .colour_type = PNG_COLOR_TYPE_GRAY},
      [](png_structp png, png_infop) {
        // The lowest level of real compression keeps the large fixtures quick to write.
        png_set_compression_level(png, 1);
        // Lifts libpng's own limits on the writing side to the format's maximum, so that a refusal
        // in a test comes from the reader being tested.
        png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
      },
      [width, grey](uint32_t y, uint8_t* row) {
        for (uint32_t x = 0; x < width; ++x) row[x] = grey(x, y);
      });
}

TEST_F(ImagingSimTest, DecodesPngJpegAndBmpToBgra) {
  Image colour = Uniform(8, 6, {30, 60, 90, 255});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // PNG and BMP keep their samples exactly. JPEG is lossy, so each channel may be off by 2.
    int tolerance;
  };
  const Case kCases[] = {
      {"PNG", EncodePng(colour), 0},
      {"JPEG", EncodeJpeg(colour), 2},
      {"BMP", EncodeBmp(8, 6, {30, 60, 90, 255}), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = Open(c.bytes);
    uint32_t w = 0, h = 0;
    frame->GetSize(&w, &h);
    EXPECT_EQ(w, 8u);
    EXPECT_EQ(h, 6u);
    Image pixels = Scaled(*frame, 8, 6);
    // At takes the row first and then the column, so (5, 7) is the last pixel of the 8 x 6
    // picture, in the order blue, green, red, alpha. A decoder that mixed up the rows' length or
    // the channel order would show here.
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(pixels.At(5, 7)[ch], colour.At(5, 7)[ch], c.tolerance) << ch;
    }
    EXPECT_EQ(pixels.At(5, 7)[3], 255);
  }
}

TEST_F(ImagingSimTest, ExactSizeScaleGivesTheSourcePixels) {
  Image source = Pattern(37, 23);
  // Byte 7 is the alpha of the second pixel. It has to come back as 99, with the colour beside it
  // unchanged.
  source.bgra[7] = 99;  // some alpha too
  auto frame = Open(EncodePng(source));
  EXPECT_EQ(Scaled(*frame, 37, 23).bgra, source.bgra);
}

// Each target pixel is the area-weighted mean of what it covers, rounded half up.
TEST_F(ImagingSimTest, ScalingAveragesTheCoveredArea) {
  Image source = Uniform(3, 1, {0, 0, 0, 255});
  source.bgra[0] = 30;   // column 0 blue
  source.bgra[4] = 90;   // column 1 blue
  source.bgra[8] = 201;  // column 2 blue
  auto frame = Open(EncodePng(source));
  // 3 -> 2: the left target pixel covers column 0 and half of column 1.
  Image halves = Scaled(*frame, 2, 1);
  EXPECT_EQ(halves.At(0, 0)[0], 50);   // (30 + 45) / 1.5
  EXPECT_EQ(halves.At(0, 1)[0], 164);  // (45 + 201) / 1.5
  // 3 -> 1: the plain mean, 107 exactly.
  EXPECT_EQ(Scaled(*frame, 1, 1).At(0, 0)[0], 107);
  // 3 -> 6: each source pixel doubled.
  Image doubled = Scaled(*frame, 6, 1);
  // Columns 2 and 3 of the six both lie inside source column 1, so no neighbour is blended in when
  // enlarging by a whole factor.
  EXPECT_EQ(doubled.At(0, 2)[0], 90);
  EXPECT_EQ(doubled.At(0, 3)[0], 90);
  EXPECT_EQ(doubled.At(0, 5)[0], 201);
}

TEST_F(ImagingSimTest, AWindowIsTheSameAsTheWholeScaledImage) {
  auto frame = Open(EncodePng(Pattern(50, 40)));
  Image whole = Scaled(*frame, 31, 29);
  PixelRect rect{5, 7, 10, 12};
  // Rows are 16 pixels apart while the window is 10 wide, so 6 pixels of each row belong to the
  // caller. The filler value shows whether they were written.
  std::vector<uint8_t> window(16 * 12 * 4, 0xEE);  // stride wider than the window
  frame->CopyScaledPixels(31, 29, &rect, 16 * 4, static_cast<uint32_t>(window.size()),
                          window.data());
  for (uint32_t i = 0; i < 12; ++i) {
    for (uint32_t j = 0; j < 10; ++j) {
      for (int c = 0; c < 4; ++c) {
        // Window row i and column j are row i + 7 and column j + 5 of the whole picture, as rect
        // gives x before y.
        ASSERT_EQ(window[(i * 16 + j) * 4 + c], whole.At(i + 7, j + 5)[c]) << i << "," << j;
      }
    }
    EXPECT_EQ(window[(i * 16 + 10) * 4], 0xEE);  // beyond the window's width, untouched
  }
}

// The area average computed the slow, obvious way: every target pixel of the window sums
// every source pixel by its overlap, in 64 bits, and divides once.
Image ReferenceScale(const Image& source, uint32_t dw, uint32_t dh, const PixelRect& rect) {
  // Both pictures are laid on one grid of sw * dw by sh * dh units, where a target pixel is sw by
  // sh units and a source pixel dw by dh, so all edges are whole numbers. For 3 columns to 2,
  // target 0 covers units 0 to 3: source column 0 gives 2 of them and column 1 gives 1. With 30
  // and 90 that is (2 * 30 + 90) / 3 = 50.
  const uint64_t sw = source.width, sh = source.height;
  // The weights of each target pixel add up to its own area in grid units, sw * sh, whatever the
  // target size. That makes it the one divisor for all pixels.
  const uint64_t total = sw * sh;
  Image out{static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height), {}};
  out.bgra.resize(static_cast<size_t>(out.width) * out.height * 4);
  auto overlap = [](uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) -> uint64_t {
    uint64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
    // Ranges are half open. The comparison comes first because hi - lo is unsigned and would wrap
    // to a huge weight for ranges that do not meet.
    return hi > lo ? hi - lo : 0;
  };
  for (uint32_t i = 0; i < out.height; ++i) {
    const uint64_t y0 = (rect.y + i) * sh, y1 = y0 + sh;
    for (uint32_t j = 0; j < out.width; ++j) {
      const uint64_t x0 = (rect.x + j) * sw, x1 = x0 + sw;
      uint64_t sum[4] = {0, 0, 0, 0};
      // Starts at the source row that contains y0 and ends at the first one that begins at or
      // after y1. Rows outside would add a weight of 0, so this saves time without changing the
      // sum.
      for (uint64_t sy = y0 / dh; sy < sh && sy * dh < y1; ++sy) {
        const uint64_t wy = overlap(y0, y1, sy * dh, (sy + 1) * dh);
        for (uint64_t sx = x0 / dw; sx < sw && sx * dw < x1; ++sx) {
          const uint64_t w = wy * overlap(x0, x1, sx * dw, (sx + 1) * dw);
          const uint8_t* p = source.At(static_cast<uint32_t>(sy), static_cast<uint32_t>(sx));
          for (int c = 0; c < 4; ++c) sum[c] += p[c] * w;
        }
      }
      uint8_t* o = out.bgra.data() + (static_cast<size_t>(i) * out.width + j) * 4;
      // Adding half the divisor before dividing rounds to nearest, halves up. The result cannot
      // pass 255, since a sum is at most 255 * total.
      for (int c = 0; c < 4; ++c) o[c] = static_cast<uint8_t>((sum[c] + total / 2) / total);
    }
  }
  return out;
}

Image Noise(uint32_t width, uint32_t height, std::mt19937& random) {
  Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  // The distribution is over int because the standard does not allow character types there. Alpha
  // is random too, so the four channels are compared on equal terms.
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint8_t& v : image.bgra) v = static_cast<uint8_t>(byte(random));
  return image;
}

TEST_F(ImagingSimTest, ScalerMatchesTheReferenceOnChosenSizes) {
  std::mt19937 random(5);
  // The covers keep the source's shape: 640 x 480 at a height of 176 is 234.67 wide, taken as 235,
  // and the middle 176 columns begin at (235 - 176) / 2 = 29. The last two windows end exactly at
  // the picture's edge, 60 + 1 = 61 and 37 + 13 = 50, where a scaler is most likely to read one
  // pixel too far.
  const std::vector<ScaleCase> kCases = {
      {"cover 640 to 176", 640, 640, 176, 176, {0, 0, 176, 176}},
      {"wide cover middle", 640, 480, 235, 176, {29, 0, 176, 176}},
      {"tall cover middle", 480, 640, 176, 235, {0, 29, 176, 176}},
      {"backdrop 176 to 190", 176, 176, 190, 190, {0, 0, 190, 190}},
      {"halving", 64, 48, 32, 24, {0, 0, 32, 24}},
      {"prime down", 97, 89, 13, 11, {0, 0, 13, 11}},
      {"prime up", 7, 5, 23, 19, {0, 0, 23, 19}},
      {"down across, up down", 101, 9, 17, 40, {0, 0, 17, 40}},
      {"to one pixel", 53, 41, 1, 1, {0, 0, 1, 1}},
      {"from one pixel", 1, 1, 9, 7, {0, 0, 9, 7}},
      {"one column", 1, 77, 3, 10, {0, 0, 3, 10}},
      {"one row", 77, 1, 10, 3, {0, 0, 10, 3}},
      {"inner window", 120, 90, 61, 47, {13, 9, 30, 20}},
      {"last pixel only", 120, 90, 61, 47, {60, 46, 1, 1}},
      {"bottom right window", 33, 65, 50, 20, {37, 11, 13, 9}},
  };
  ExpectScalesLikeTheReference(kCases, random);
}

TEST_F(ImagingSimTest, ScalerMatchesTheReferenceOnRandomSizesAndWindows) {
  // The fixed seed gives the same cases on each run with the same standard library, so a failing
  // round can be repeated.
  std::mt19937 random(20240605);
  // Sides begin at 1, because a target side of 0 would make dw - 1 below wrap around.
  std::uniform_int_distribution<uint32_t> side(1, 160);
  std::vector<ScaleCase> cases;
  for (int round = 0; round < 60; ++round) {
    ScaleCase c{"round " + std::to_string(round),
                side(random),
                side(random),
                side(random),
                side(random),
                {}};
    uint32_t x = std::uniform_int_distribution<uint32_t>(0, c.dw - 1)(random);
    uint32_t y = std::uniform_int_distribution<uint32_t>(0, c.dh - 1)(random);
    // The width is drawn from what is left to the right of x, so x + w never passes dw. The height
    // follows the same rule, and each window is a valid one.
    uint32_t w = std::uniform_int_distribution<uint32_t>(1, c.dw - x)(random);
    uint32_t h = std::uniform_int_distribution<uint32_t>(1, c.dh - y)(random);
    c.rect = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
              static_cast<int32_t>(h)};
    // The sizes go into the name because a failure reports nothing else about its case.
    c.name += " (" + std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " +
              std::to_string(c.dw) + "x" + std::to_string(c.dh) + ")";
    cases.push_back(c);
  }
  ExpectScalesLikeTheReference(cases, random);
}

// Defined down here because it needs Noise and ReferenceScale, which come after the class.
void ImagingSimTest::ExpectScalesLikeTheReference(const std::vector<ScaleCase>& cases,
                                                  std::mt19937& random) {
  for (const ScaleCase& c : cases) {
    Image source = Noise(c.sw, c.sh, random);
    auto frame = Open(EncodePng(source));
    // Each row gets 8 bytes of padding, so a scaler that confuses the stride with the row's width
    // cannot pass.
    const uint32_t stride = static_cast<uint32_t>(c.rect.width) * 4 + 8;
    std::vector<uint8_t> window(static_cast<size_t>(stride) * c.rect.height, 0xEE);
    frame->CopyScaledPixels(c.dw, c.dh, &c.rect, stride, static_cast<uint32_t>(window.size()),
                            window.data());
    Image expected = ReferenceScale(source, c.dw, c.dh, c.rect);
    int mismatches = 0;
    // Five mismatches are reported per case at most; a wrong scaler would otherwise print
    // thousands of lines.
    for (int32_t i = 0; i < c.rect.height && mismatches < 5; ++i) {
      for (int32_t j = 0; j < c.rect.width * 4 && mismatches < 5; ++j) {
        const uint8_t got = window[static_cast<size_t>(i) * stride + j];
        // The reference's rows are packed, so its row offset uses the window's width where the
        // scaler's output uses the stride.
        const uint8_t want = expected.bgra[(static_cast<size_t>(i) * c.rect.width) * 4 + j];
        if (got != want) {
          ++mismatches;
          ADD_FAILURE() << c.name << ": row " << i << " byte " << j << " is " << int{got}
                        << ", not " << int{want};
        }
      }
      // The stride's padding is never written.
      EXPECT_EQ(window[static_cast<size_t>(i) * stride + c.rect.width * 4], 0xEE) << c.name;
    }
  }
}

// Past about 16.8 million source pixels the weighted sums of a target pixel no longer fit in
// 32 bits; bright pixels there must still average exactly.
TEST_F(ImagingSimTest, ScalerSumsLargeSourcesWithoutOverflow) {
  // The width is the longest side that may be opened. The weights of a target pixel add up to
  // 16384 * 1040 = 17,039,360, so the opaque alpha alone sums to 255 times that, 4,345,036,800,
  // which is past the 4,294,967,296 values of 32 bits.
  const uint32_t sw = 16384, sh = 1040;  // 17 Mi pixels
  // Values run from 200 to 255, so they fit a byte. The lambda captures nothing, which lets it be
  // passed as the plain function that GreyPng takes.
  auto bright = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(200 + (x * 7 + y) % 56); };
  auto frame = Open(GreyPng(sw, sh, bright));
  // The same picture is rebuilt in memory for the reference. Filling with 255 sets the alpha, and
  // the loop then overwrites the three colours.
  Image source{sw, sh, std::vector<uint8_t>(static_cast<size_t>(sw) * sh * 4, 255)};
  for (uint32_t y = 0; y < sh; ++y) {
    for (uint32_t x = 0; x < sw; ++x) {
      uint8_t* p = source.bgra.data() + (static_cast<size_t>(y) * sw + x) * 4;
      p[0] = p[1] = p[2] = bright(x, y);
    }
  }
  const struct {
    const char* name;
    uint32_t dw, dh;
    PixelRect rect;
  } kCases[] = {
      {"to one pixel", 1, 1, {0, 0, 1, 1}},
      {"to a strip", 7, 3, {0, 0, 7, 3}},
  };
  for (const auto& c : kCases) {
    std::vector<uint8_t> window(static_cast<size_t>(c.rect.width) * c.rect.height * 4);
    frame->CopyScaledPixels(c.dw, c.dh, &c.rect, c.rect.width * 4,
                            static_cast<uint32_t>(window.size()), window.data());
    EXPECT_EQ(window, ReferenceScale(source, c.dw, c.dh, c.rect).bgra) << c.name;
  }
}

TEST_F(ImagingSimTest, RefusesWindowsAndBuffersThatDoNotFit) {
  auto frame = Open(EncodePng(Pattern(10, 10)));
  // Large enough for the whole 20 x 20 target, 1600 bytes, so the test's own memory fits whatever
  // size a case claims.
  std::vector<uint8_t> buffer(20 * 20 * 4);
  struct Case {
    const char* name;
    PixelRect rect;
    uint32_t stride, size;
  };
  // Each case breaks one rule of a 20 x 20 target: 15 + 6 is 21 columns, a row of 10 pixels needs
  // 40 bytes and not 36, and 20 rows of 80 bytes need 1600 and not 1599.
  const Case kCases[] = {
      {"past the right edge", {15, 0, 6, 4}, 80, 1600},
      {"negative", {-1, 0, 4, 4}, 80, 1600},
      {"empty", {0, 0, 0, 4}, 80, 1600},
      {"stride too small", {0, 0, 10, 4}, 36, 1600},
      {"buffer too small", {0, 0, 20, 20}, 80, 1599},
  };
  for (const Case& c : kCases) {
    EXPECT_THROW(frame->CopyScaledPixels(20, 20, &c.rect, c.stride, c.size, buffer.data()),
                 PlatformError)
        << c.name;
  }
  // A target without width is refused even when no window is given.
  EXPECT_THROW(frame->CopyScaledPixels(0, 20, nullptr, 80, 1600, buffer.data()), PlatformError);
}

TEST_F(ImagingSimTest, RefusesImagesPastTheSizeLimits) {
  // A side of 16384 is the last one allowed. The refusals come from the open itself, before any
  // pixels are asked for. In the last case 8193 * 8192 is 67,117,056, against the 67,108,864 of 64
  // Mi.
  EXPECT_NO_THROW(Open(GreyPng(16384, 1)));
  EXPECT_THROW(Open(GreyPng(16385, 1)), PlatformError);
  EXPECT_THROW(Open(GreyPng(1, 16385)), PlatformError);
  // 8193 x 8192 is past 64 Mi pixels, though each side is allowed.
  EXPECT_THROW(Open(GreyPng(8193, 8192)), PlatformError);
}

TEST_F(ImagingSimTest, ZeroSizedBmpOpensButCannotBeScaled) {
  auto frame = Open(EncodeBmp(0, 5, {1, 1, 1, 255}));
  // The sizes start at 1, so the 0 below must have been written by GetSize.
  uint32_t w = 1, h = 1;
  frame->GetSize(&w, &h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 5u);
  // Stride and buffer are right for a 2 x 2 target, which leaves the empty source as the reason
  // for the refusal.
  std::vector<uint8_t> buffer(16);
  EXPECT_THROW(frame->CopyScaledPixels(2, 2, nullptr, 8, 16, buffer.data()), PlatformError);
}

// --- PNG samples as stored -----------------------------------------------------------------
// A PNG of any colour type and depth written by libpng itself. Samples are at the file's
// depth, one per channel of the colour type (palette images: the index), rows top to bottom.
struct PngFixture {
  // The fixtures are filled by position, so new fields belong where they do not shift the existing
  // ones.
  const char* name;
  uint32_t width;
  uint32_t height;
  int colour_type;
  int depth;
  bool interlaced = false;
  double gamma = 0.0;                  // written as gAMA when not 0
  // Holds one value for grey or three for RGB, at the file's depth; empty means that no key is
  // written.
  std::vector<uint16_t> key;           // tRNS colour key: grey or red, green, blue
  std::vector<uint8_t> palette_alpha;  // tRNS of a palette image
  std::vector<uint16_t> samples;

  // Samples per pixel as stored. A palette pixel is one index and counts as 1, like plain grey.
  int Channels() const {
    switch (colour_type) {
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        return 2;
      case PNG_COLOR_TYPE_RGB:
        return 3;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        return 4;
      default:
        return 1;
    }
  }
};

// A palette of 16 colours that no expansion could mistake for one another.
png_color PaletteEntry(int index) {
  // All three values stay within a byte for the indexes 0 to 15. Entry 4, for example, is red 67,
  // green 198 and blue 284 - 256 = 28.
  return png_color{static_cast<png_byte>(index * 16 + 3), static_cast<png_byte>(250 - index * 13),
                   static_cast<png_byte>((index * 71) % 256)};
}

std::vector<uint8_t> WritePngFixture(const PngFixture& f) {
  std::vector<png_color> palette;
  auto chunks = [&f, &palette](png_structp png, png_infop info) {
    if (f.colour_type == PNG_COLOR_TYPE_PALETTE) {
      for (int i = 0; i < 16; ++i) palette.push_back(PaletteEntry(i));
      png_set_PLTE(png, info, palette.data(), 16);
    }
    if (f.gamma != 0.0) png_set_gAMA(png, info, f.gamma);
    if (!f.palette_alpha.empty()) {
      // The list may be shorter than the palette. PNG then treats the remaining entries as opaque,
      // and ExpectedBgra does the same.
      png_set_tRNS(png, info, f.palette_alpha.data(), static_cast<int>(f.palette_alpha.size()),
                   nullptr);
    }
    if (!f.key.empty()) {
      png_color_16 key{};
      // The length of the key decides its form: a single value is a grey level, otherwise three
      // are read.
      if (f.key.size() == 1) {
        key.gray = f.key[0];
      } else {
        key.red = f.key[0];
        key.green = f.key[1];
        key.blue = f.key[2];
      }
      png_set_tRNS(png, info, nullptr, 0, &key);
    }
  };
  // Counts samples, not bytes: at 16 bits a row has twice as many bytes, and below 8 bits fewer.
  const size_t per_row = static_cast<size_t>(f.width) * f.Channels();
  auto fill = [&f, per_row](uint32_t y, uint8_t* row) {
    for (size_t i = 0; i < per_row; ++i) {
      const uint16_t v = f.samples[y * per_row + i];
      if (f.depth == 16) {
        row[i * 2] = static_cast<uint8_t>(v >> 8);  // PNG samples are big-endian
        row[i * 2 + 1] = static_cast<uint8_t>(v);
      } else if (f.depth == 8) {
        row[i] = static_cast<uint8_t>(v);
      } else {  // packed from the high bits down
        const size_t bit = i * f.depth;
        // At depth 2 the second sample starts at bit 2 and is shifted by 8 - 2 - 2 = 4, so a value
        // of 3 becomes 0x30. Samples are ORed into their byte, so the row has to arrive zeroed.
        row[bit / 8] |= static_cast<uint8_t>(v << (8 - f.depth - bit % 8));
      }
    }
  };
  return CompressPng({.width = f.width,
                      .height = f.height,
                      .depth = f.depth,
                      .colour_type = f.colour_type,
                      .interlaced = f.interlaced},
                     chunks, fill);
}

// What the decode must give for one pixel, worked out from the samples alone: 16-bit samples
// scaled by 255 / 65535, low depths stretched to 0..255, no gamma, tRNS as alpha.
std::array<int, 4> ExpectedBgra(const PngFixture& f, size_t pixel) {
  const int channels = f.Channels();
  const uint16_t* s = &f.samples[pixel * channels];
  auto to8 = [&f](uint16_t v) {
    // The largest sample of a depth maps to 255: at 2 bits the value 1 gives 85, and at 16 bits
    // 0x8000 gives 127.502, which rounds to 128.
    const double top = f.depth == 16 ? 65535.0 : static_cast<double>((1 << f.depth) - 1);
    return static_cast<int>(v * 255.0 / top + 0.5);
  };
  if (f.colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_color c = PaletteEntry(s[0]);
    int alpha = s[0] < f.palette_alpha.size() ? f.palette_alpha[s[0]] : 255;
    return {c.blue, c.green, c.red, alpha};
  }
  const bool grey = channels <= 2;
  const int colours = grey ? 1 : 3;
  bool keyed = !f.key.empty();
  // A pixel is keyed when all its colour samples equal the key at the file's full depth, before
  // any reduction to 8 bits. Without a key the loop does not run and the pixel stays opaque.
  for (int c = 0; c < colours && keyed; ++c) keyed = s[c] == f.key[c];
  // A stored alpha follows the colours, so it is s[1] for grey and s[3] for RGB.
  int alpha = channels == 2 || channels == 4 ? to8(s[colours]) : (keyed ? 0 : 255);
  if (grey) return {to8(s[0]), to8(s[0]), to8(s[0]), alpha};
  return {to8(s[2]), to8(s[1]), to8(s[0]), alpha};
}

PngFixture WithSamples(PngFixture f, uint32_t seed, std::vector<std::vector<uint16_t>> first) {
  std::mt19937 random(seed);
  // Palette samples stop at 15 because the palette has 16 entries. Other types use the whole range
  // of their depth.
  const uint32_t top = f.colour_type == PNG_COLOR_TYPE_PALETTE ? 15u : (1u << f.depth) - 1;
  std::uniform_int_distribution<uint32_t> sample(0, top);
  f.samples.resize(static_cast<size_t>(f.width) * f.height * f.Channels());
  for (uint16_t& v : f.samples) v = static_cast<uint16_t>(sample(random));
  // The first pixels are the ones each case is about.
  for (size_t p = 0; p < first.size(); ++p) {
    // Each entry of first must have one value per channel, and there may be no more entries than
    // pixels. The random samples after them stay as they are.
    std::copy(first[p].begin(), first[p].end(), f.samples.begin() + p * f.Channels());
  }
  return f;
}

std::vector<PngFixture> PngFixtures() {
  return {
      // 0x8000 is 128: the samples are not taken for linear light.
      WithSamples({"16-bit RGB", 9, 5, PNG_COLOR_TYPE_RGB, 16}, 1,
                  {{0x8000, 0x8000, 0x8000}, {0xFFFF, 0, 0x1234}, {0x7F7F, 0x8080, 0x00FF}}),
      // gAMA 1.0 would brighten 100 to about 155 if it were applied.
      WithSamples({"8-bit RGB declaring gamma 1.0", 9, 5, PNG_COLOR_TYPE_RGB, 8, false, 1.0}, 2,
                  {{100, 50, 200}, {1, 128, 254}}),
      // The key matches at 16 bits: a pixel one step off keeps its alpha.
      WithSamples({"16-bit RGB with a tRNS colour",
                   9,
                   5,
                   PNG_COLOR_TYPE_RGB,
                   16,
                   false,
                   0.0,
                   {0x8000, 0x4000, 0x1234}},
                  3,
                  {{0x8000, 0x4000, 0x1234}, {0x8000, 0x4000, 0x1235}, {0x8000, 0x4000, 0x1234}}),
      WithSamples({"16-bit RGBA, interlaced", 13, 11, PNG_COLOR_TYPE_RGB_ALPHA, 16, true}, 4,
                  {{0x8000, 0x1000, 0xF000, 0x8000}, {0, 0, 0, 0xFFFF}}),
      WithSamples(
          {"16-bit grey with tRNS, gamma 1.0", 9, 5, PNG_COLOR_TYPE_GRAY, 16, false, 1.0, {0x2000}},
          5, {{0x2000}, {0x2001}, {0xC000}}),
      WithSamples({"16-bit grey and alpha", 9, 5, PNG_COLOR_TYPE_GRAY_ALPHA, 16}, 6,
                  {{0x8000, 0x4000}}),
      WithSamples({"2-bit grey, interlaced", 10, 9, PNG_COLOR_TYPE_GRAY, 2, true}, 7,
                  {{0}, {1}, {2}, {3}}),
      WithSamples({"4-bit palette with tRNS",
                   9,
                   5,
                   PNG_COLOR_TYPE_PALETTE,
                   4,
                   false,
                   0.0,
                   {},
                   {0, 77, 255, 128}},
                  8, {{0}, {1}, {2}, {3}, {4}, {15}}),
  };
}

TEST_F(ImagingSimTest, PngSamplesComeOutAsStored) {
  for (const PngFixture& f : PngFixtures()) {
    SCOPED_TRACE(f.name);
    auto frame = Open(WritePngFixture(f));
    // Copied at its own size, where scaling changes nothing, so any difference comes from the
    // decode.
    Image pixels = Scaled(*frame, f.width, f.height);
    // Going from 16 to 8 bits may round one step differently. Lower depths map exactly and get no
    // leeway. The keyed pixels are still told apart, as their alpha is 0 or 255.
    const int tolerance = f.depth == 16 ? 1 : 0;
    int mismatches = 0;
    for (size_t p = 0; p < static_cast<size_t>(f.width) * f.height && mismatches < 5; ++p) {
      const std::array<int, 4> want = ExpectedBgra(f, p);
      for (int c = 0; c < 4; ++c) {
        const int got = pixels.bgra[p * 4 + c];
        if (std::abs(got - want[c]) > tolerance) {
          ++mismatches;
          ADD_FAILURE() << "pixel " << p << " channel " << c << " is " << got << ", not "
                        << want[c];
        }
      }
    }
  }
}

// --- Reading the header first --------------------------------------------------------------
TEST_F(ImagingSimTest, OpeningReadsTheHeaderAndTheFirstCopyDecodesOnce) {
  // The counts are shared by the whole process, so what earlier work left there has to go first.
  carvox::sim::ClearCallCounts();
  auto frame = Open(EncodePng(Pattern(40, 30)));
  uint32_t w = 0, h = 0;
  frame->GetSize(&w, &h);
  EXPECT_EQ(w, 40u);
  EXPECT_EQ(h, 30u);
  // The size above is known although nothing has been decoded yet. The two copies below then share
  // one decode, so the frame must keep its pixels between them.
  EXPECT_EQ(carvox::sim::CallCount("Imaging.Decode"), 0);
  Image first = Scaled(*frame, 20, 15);
  Image second = Scaled(*frame, 20, 15);
  EXPECT_EQ(carvox::sim::CallCount("Imaging.Decode"), 1);
  EXPECT_EQ(first.bgra, second.bgra);
}

std::vector<uint8_t> Truncated(std::vector<uint8_t> bytes, size_t size) {
  // resize would also lengthen the data, with zeros, so the size has to be below the current one
  // to cut anything.
  bytes.resize(size);
  return bytes;
}

// A damaged body is found by the copy, not the open, and stays a failure on every copy.
TEST_F(ImagingSimTest, DamageBehindAGoodHeaderFailsEveryCopy) {
  std::vector<uint8_t> png = EncodePng(Pattern(64, 64));
  std::vector<uint8_t> jpeg = EncodeJpeg(Pattern(64, 64));
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t width, height;
  } kCases[] = {
      {"PNG claiming 3000 x 3000, cut after 1000 bytes", Truncated(GreyPng(3000, 3000), 1000), 3000,
       3000},
      {"truncated PNG", Truncated(png, png.size() / 2), 64, 64},
      {"truncated JPEG", Truncated(jpeg, jpeg.size() / 2), 64, 64},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto frame = Open(c.bytes);
    uint32_t w = 0, h = 0;
    frame->GetSize(&w, &h);
    EXPECT_EQ(w, c.width);
    EXPECT_EQ(h, c.height);
    // The copy is tried twice because the frame remembers its decode: the second copy must fail
    // like the first and not hand out a half-filled picture.
    EXPECT_THROW(Scaled(*frame, 8, 8), PlatformError);
    EXPECT_THROW(Scaled(*frame, 8, 8), PlatformError);
  }
}

// --- JPEG limits ---------------------------------------------------------------------------
// A grey progressive JPEG whose scans are the DC and then one AC coefficient each, so that
// the scan count is chosen: 1 + ac_scans, plus one when the DC is sent in two halves.
std::vector<uint8_t> ProgressiveGreyJpeg(uint32_t width, uint32_t height, int ac_scans,
                                         bool split_dc) {
  // With 31 AC scans, coefficients 1 to 30 get a scan each and the last covers 31 to 63, so the
  // picture is complete. With the DC that makes 32 scans, or 33 when the DC is split. ac_scans may
  // not pass 63, the last coefficient of a block.
  std::vector<jpeg_scan_info> scans;
  auto scan = [&scans](int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = 1;
    s.component_index[0] = 0;
    s.Ss = ss;
    s.Se = se;
    s.Ah = ah;
    s.Al = al;
    scans.push_back(s);
  };
  if (split_dc) {
    // The first scan sends the DC without its lowest bit, and the second adds that bit. The
    // decoded picture is the same, with one scan more.
    scan(0, 0, 0, 1);
    scan(0, 0, 1, 0);
  } else {
    scan(0, 0, 0, 0);
  }
  for (int k = 1; k <= ac_scans; ++k) scan(k, k == ac_scans ? 63 : k, 0, 0);
  std::vector<uint8_t> row(width);
  return CompressJpeg(
      {.width = width, .height = height, .components = 1, .colour_space = JCS_GRAYSCALE},
      [&scans](jpeg_compress_struct& info) {
        // libjpeg keeps this pointer and does not copy the script, so scans has to live until the
        // compression has ended.
        info.scan_info = scans.data();
        info.num_scans = static_cast<int>(scans.size());
      },
      [&row, width](uint32_t y) {
        for (uint32_t x = 0; x < width; ++x) row[x] = static_cast<uint8_t>((x * 5 + y * 3) % 256);
        return row.data();
      });
}

// Encoders write about ten scans; 32 still decode, one more is a hostile file that would walk
// every block once per scan.
TEST_F(ImagingSimTest, ProgressiveJpegsDecodeUpToThirtyTwoScans) {
  auto at_limit = Open(ProgressiveGreyJpeg(32, 24, 31, false));
  Image pixels = Scaled(*at_limit, 32, 24);
  // Row 10, column 20 was written as 20 * 5 + 10 * 3 = 130. The leeway of 8 is for the loss in
  // JPEG's quantization.
  EXPECT_NEAR(pixels.At(10, 20)[1], (20 * 5 + 10 * 3) % 256, 8);
  // Has the same AC scans as the file above, so the split DC alone takes it to 33. The open still
  // succeeds, and the refusal comes with the copy.
  auto past_limit = Open(ProgressiveGreyJpeg(32, 24, 31, true));
  EXPECT_THROW(Scaled(*past_limit, 32, 24), PlatformError);
}

// --- Stopping a decode -----------------------------------------------------------------------
int stop_polls = 0;
int stop_after = 0;
bool StopAfterSomePolls() {
  // Answers no for the first stop_after polls and yes from the next one on: with a limit of 5, the
  // sixth poll is the first to say stop.
  return ++stop_polls > stop_after;
}

// A stop ends the decode at the next poll, and the polls come throughout the decode, not only
// before or after it.
TEST_F(ImagingSimTest, ADecodeEndsAtTheFirstPollAfterAStop) {
  const Image picture = Pattern(48, 40);
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } kCases[] = {
      {"PNG", EncodePng(picture)},
      {"interlaced PNG",
       WritePngFixture(WithSamples({"", 48, 40, PNG_COLOR_TYPE_RGB, 8, true}, 9, {}))},
      {"baseline JPEG", EncodeJpeg(picture)},
      {"progressive JPEG", ProgressiveGreyJpeg(48, 40, 9, false)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Written here and not through Open, which passes no stop function.
    std::string path = temp() + "image";
    WriteBytes(path, c.bytes);

    stop_polls = 0;
    // A limit out of reach lets the first run finish, which gives the number of polls in a whole
    // decode of this picture.
    stop_after = 1 << 30;
    auto whole = OpenImageFile(Wide(path), StopAfterSomePolls);
    EXPECT_NO_THROW(Scaled(*whole, 12, 10));
    const int polls_of_a_whole_decode = stop_polls;
    EXPECT_GE(polls_of_a_whole_decode, 10);

    stop_polls = 0;
    // Half of the full count puts the stop in the middle of the work: with 40 polls, 20 say no and
    // the 21st ends the decode.
    stop_after = polls_of_a_whole_decode / 2;
    auto stopped = OpenImageFile(Wide(path), StopAfterSomePolls);
    EXPECT_THROW(Scaled(*stopped, 12, 10), PlatformError);
    // The count must be exact. One poll more would mean that the decode went on after it was told
    // to stop.
    EXPECT_EQ(stop_polls, stop_after + 1);
  }
}

}  // namespace
}  // namespace carvox_test
