// The imaging stand-in that the artwork renders through: decoding, its size limits, the
// area-averaging scaler and the window copy. Test thread.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "art_fixture.h"
#include "platform/imaging.h"
#include "platform/platform_error.h"

namespace carvox_test {
namespace {

using carvox::platform::ImageFrame;
using carvox::platform::OpenImageFile;
using carvox::platform::PixelRect;
using carvox::platform::PlatformError;

// Feeds encoded pictures through the real open-and-scale path: a test builds bytes, Open writes
// them to a temporary file and decodes it, and CopyScaledPixels returns BGRA. The results are
// checked against the source pixels, means worked by hand or ReferenceScale, which shares no code
// with the scaler.
class ImagingSimTest : public ArtTest {
 protected:
  std::unique_ptr<ImageFrame> Open(const std::vector<uint8_t>& bytes) {
    // Every call uses this one path, so pictures opened in the same test share a file name.
    std::string path = temp() + "image";
    WriteBytes(path, bytes);
    return OpenImageFile(Wide(path));
  }
  // The source is sw x sh and the whole scaled picture dw x dh. rect is a window in scaled
  // coordinates, so it must lie inside dw x dh, not inside the source.
  struct ScaleCase {
    std::string name;
    uint32_t sw, sh, dw, dh;
    PixelRect rect;
  };
  // Runs each case on a noise picture and compares every byte with the reference.
  void ExpectScalesLikeTheReference(const std::vector<ScaleCase>& cases, std::mt19937& random);

  // A null window asks for the whole scaled picture. The stride is exactly width * 4, so the
  // buffer has no padding and can be compared directly with another Image.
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
  std::vector<uint8_t> out;
  // With no error handler and no setjmp, a libpng error aborts the test program instead of
  // returning here.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng keeps the address of out and hands it back through png_get_io_ptr, so out must outlive
  // png. The lambda captures nothing because libpng needs a plain function pointer.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + size);
      },
      nullptr);
  // Eight-bit grey is one byte per pixel, which is why a row is just width bytes.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_write_info(png, info);
  std::vector<uint8_t> row(width);
  // Exactly height rows have to go in, top to bottom, before png_write_end. The one row buffer can
  // be refilled because png_write_row is done with it on return.
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) row[x] = grey(x, y);
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST_F(ImagingSimTest, DecodesPngJpegAndBmpToBgra) {
  Image colour = Uniform(8, 6, {30, 60, 90, 255});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int tolerance;
  };
  // JPEG is lossy, so even a uniform picture may come back up to 2 off in a channel. The PNG and
  // BMP cases must match exactly.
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
    // Scaling to the picture's own size gives each target pixel one source pixel, so this reads
    // the decoded values unblended.
    Image pixels = Scaled(*frame, 8, 6);
    // At takes the row first, so At(5, 7) is the last pixel of the 8 x 6 picture, where a wrong
    // row order or stride would read out of place.
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(pixels.At(5, 7)[ch], colour.At(5, 7)[ch], c.tolerance) << ch;
    }
    // Alpha gets no tolerance: JPEG stores none, so the decoder has to fill in exactly 255.
    EXPECT_EQ(pixels.At(5, 7)[3], 255);
  }
}

TEST_F(ImagingSimTest, ExactSizeScaleGivesTheSourcePixels) {
  Image source = Pattern(37, 23);
  // Byte 7 is the alpha of the second pixel (1 * 4 + 3). As whole buffers are compared, the test
  // also fails if that pixel's colours get multiplied by its alpha.
  source.bgra[7] = 99;  // some alpha too
  auto frame = Open(EncodePng(source));
  EXPECT_EQ(Scaled(*frame, 37, 23).bgra, source.bgra);
}

// Each target pixel is the area-weighted mean of what it covers, rounded half up.
TEST_F(ImagingSimTest, ScalingAveragesTheCoveredArea) {
  // Only blue varies. In whole units for 3 -> 2, a source column is 2 wide and a target column 3,
  // so the left pixel is (30 * 2 + 90 * 1) / 3 = 50.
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
  // Target columns 2 and 3 each cover half of source column 1, so both must be 90 with nothing
  // mixed in from its neighbours.
  EXPECT_EQ(doubled.At(0, 2)[0], 90);
  EXPECT_EQ(doubled.At(0, 3)[0], 90);
  EXPECT_EQ(doubled.At(0, 5)[0], 201);
}

TEST_F(ImagingSimTest, AWindowIsTheSameAsTheWholeScaledImage) {
  auto frame = Open(EncodePng(Pattern(50, 40)));
  Image whole = Scaled(*frame, 31, 29);
  // The order is x, y, width, height, so row i, column j of the window is row i + 7, column j + 5
  // of the whole picture.
  PixelRect rect{5, 7, 10, 12};
  std::vector<uint8_t> window(16 * 12 * 4, 0xEE);  // stride wider than the window
  frame->CopyScaledPixels(31, 29, &rect, 16 * 4, static_cast<uint32_t>(window.size()),
                          window.data());
  for (uint32_t i = 0; i < 12; ++i) {
    for (uint32_t j = 0; j < 10; ++j) {
      for (int c = 0; c < 4; ++c) {
        ASSERT_EQ(window[(i * 16 + j) * 4 + c], whole.At(i + 7, j + 5)[c]) << i << "," << j;
      }
    }
    EXPECT_EQ(window[(i * 16 + 10) * 4], 0xEE);  // beyond the window's width, untouched
  }
}

// The area average computed the slow, obvious way: every target pixel of the window sums
// every source pixel by its overlap, in 64 bits, and divides once.
Image ReferenceScale(const Image& source, uint32_t dw, uint32_t dh, const PixelRect& rect) {
  const uint64_t sw = source.width, sh = source.height;
  // Both axes are measured in units that keep borders whole: across, a source pixel is dw units
  // wide and a target pixel sw; down, they are dh and sh. The weights of one target pixel
  // therefore always add up to sw * sh, whatever the target size.
  const uint64_t total = sw * sh;
  Image out{static_cast<uint32_t>(rect.width), static_cast<uint32_t>(rect.height), {}};
  out.bgra.resize(static_cast<size_t>(out.width) * out.height * 4);
  // The ranges are half open. Testing hi > lo first keeps the unsigned subtraction from wrapping
  // when they don't meet.
  auto overlap = [](uint64_t a0, uint64_t a1, uint64_t b0, uint64_t b1) -> uint64_t {
    uint64_t lo = std::max(a0, b0), hi = std::min(a1, b1);
    return hi > lo ? hi - lo : 0;
  };
  for (uint32_t i = 0; i < out.height; ++i) {
    // Nothing checks rect here: it must lie inside dw x dh, or the weights would fall short of
    // total.
    const uint64_t y0 = (rect.y + i) * sh, y1 = y0 + sh;
    for (uint32_t j = 0; j < out.width; ++j) {
      const uint64_t x0 = (rect.x + j) * sw, x1 = x0 + sw;
      uint64_t sum[4] = {0, 0, 0, 0};
      // Starts at the first source row that reaches into the target row and stops at the first
      // that begins past it. With sh = 3, dh = 2 and target row 1, the span is 3 to 6: row 1 adds
      // 1 unit and row 2 adds 2.
      for (uint64_t sy = y0 / dh; sy < sh && sy * dh < y1; ++sy) {
        const uint64_t wy = overlap(y0, y1, sy * dh, (sy + 1) * dh);
        for (uint64_t sx = x0 / dw; sx < sw && sx * dw < x1; ++sx) {
          const uint64_t w = wy * overlap(x0, x1, sx * dw, (sx + 1) * dw);
          const uint8_t* p = source.At(static_cast<uint32_t>(sy), static_cast<uint32_t>(sx));
          for (int c = 0; c < 4; ++c) sum[c] += p[c] * w;
        }
      }
      uint8_t* o = out.bgra.data() + (static_cast<size_t>(i) * out.width + j) * 4;
      // Adding half the total rounds halves up: a sum of 6 over a total of 4 gives (6 + 2) / 4 =
      // 2. The largest sum is 255 * total, so the result fits a byte.
      for (int c = 0; c < 4; ++c) o[c] = static_cast<uint8_t>((sum[c] + total / 2) / total);
    }
  }
  return out;
}

// Fills all four channels, alpha included. The generator is taken by reference, so each picture
// continues the sequence instead of repeating the last one.
Image Noise(uint32_t width, uint32_t height, std::mt19937& random) {
  Image image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  // Drawn as int because the standard doesn't allow this distribution to be instantiated for
  // uint8_t.
  std::uniform_int_distribution<int> byte(0, 255);
  for (uint8_t& v : image.bgra) v = static_cast<uint8_t>(byte(random));
  return image;
}

TEST_F(ImagingSimTest, ScalerMatchesTheReferenceOnChosenSizes) {
  std::mt19937 random(5);
  // The cover cases crop the middle: 640 x 480 at height 176 is 235 wide, and (235 - 176) / 2
  // gives the offset 29. Prime sides keep source and target borders from lining up inside the
  // picture, and the last windows end exactly at the target's edge.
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
  std::mt19937 random(20240605);
  std::uniform_int_distribution<uint32_t> side(1, 160);
  std::vector<ScaleCase> cases;
  for (int round = 0; round < 60; ++round) {
    // Braced initialisers are evaluated left to right, so the four draws land in sw, sh, dw, dh in
    // a fixed order and the seed repeats the same cases.
    ScaleCase c{"round " + std::to_string(round),
                side(random),
                side(random),
                side(random),
                side(random),
                {}};
    // The corner is drawn first and the size from what is left, so the window is never empty and
    // never leaves the target. With dw = 10 and x = 9, the width can only be 1.
    uint32_t x = std::uniform_int_distribution<uint32_t>(0, c.dw - 1)(random);
    uint32_t y = std::uniform_int_distribution<uint32_t>(0, c.dh - 1)(random);
    uint32_t w = std::uniform_int_distribution<uint32_t>(1, c.dw - x)(random);
    uint32_t h = std::uniform_int_distribution<uint32_t>(1, c.dh - y)(random);
    c.rect = {static_cast<int32_t>(x), static_cast<int32_t>(y), static_cast<int32_t>(w),
              static_cast<int32_t>(h)};
    c.name += " (" + std::to_string(c.sw) + "x" + std::to_string(c.sh) + " to " +
              std::to_string(c.dw) + "x" + std::to_string(c.dh) + ")";
    cases.push_back(c);
  }
  ExpectScalesLikeTheReference(cases, random);
}

void ImagingSimTest::ExpectScalesLikeTheReference(const std::vector<ScaleCase>& cases,
                                                  std::mt19937& random) {
  for (const ScaleCase& c : cases) {
    // The noise comes from the shared generator, so adding or resizing a case changes the pictures
    // of those after it.
    Image source = Noise(c.sw, c.sh, random);
    auto frame = Open(EncodePng(source));
    // Two spare pixels per row, filled with 0xEE, reveal a scaler that ignores the stride or
    // writes past the window.
    const uint32_t stride = static_cast<uint32_t>(c.rect.width) * 4 + 8;
    std::vector<uint8_t> window(static_cast<size_t>(stride) * c.rect.height, 0xEE);
    frame->CopyScaledPixels(c.dw, c.dh, &c.rect, stride, static_cast<uint32_t>(window.size()),
                            window.data());
    Image expected = ReferenceScale(source, c.dw, c.dh, c.rect);
    // Both loops stop after five wrong bytes, so a broken scaler reports a few samples per case,
    // not thousands.
    int mismatches = 0;
    for (int32_t i = 0; i < c.rect.height && mismatches < 5; ++i) {
      for (int32_t j = 0; j < c.rect.width * 4 && mismatches < 5; ++j) {
        const uint8_t got = window[static_cast<size_t>(i) * stride + j];
        const uint8_t want = expected.bgra[(static_cast<size_t>(i) * c.rect.width) * 4 + j];
        if (got != want) {
          ++mismatches;
          // int{} makes the bytes print as numbers; a uint8_t would stream as a character.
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
  // Every target pixel's weights total 16384 * 1040 = 17,039,360. Times the opaque alpha of 255
  // that is 4,345,036,800, above the 32-bit maximum of 4,294,967,295.
  const uint32_t sw = 16384, sh = 1040;  // 17 Mi pixels
  auto bright = [](uint32_t x, uint32_t y) { return static_cast<uint8_t>(200 + (x * 7 + y) % 56); };
  auto frame = Open(GreyPng(sw, sh, bright));
  // The expected source is computed from the same function as the PNG, not read back. Filling with
  // 255 sets alpha, and the loop then writes grey into the three colour channels.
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
  // Holds a full 20 x 20 target at stride 80, which is 1600 bytes.
  std::vector<uint8_t> buffer(20 * 20 * 4);
  struct Case {
    const char* name;
    PixelRect rect;
    uint32_t stride, size;
  };
  // Each row breaks one rule: 15 + 6 passes column 20, a stride of 36 is under the 40 bytes of a
  // 10-pixel row, and 1599 is one byte short of 20 rows of 80.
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
  EXPECT_THROW(frame->CopyScaledPixels(0, 20, nullptr, 80, 1600, buffer.data()), PlatformError);
}

// The refusal must come while opening, since no pixels are ever requested. 16384 is the longest
// side allowed; 8193 * 8192 = 67,117,056 is only 8192 pixels over the area limit of 67,108,864.
TEST_F(ImagingSimTest, RefusesImagesPastTheSizeLimits) {
  EXPECT_NO_THROW(Open(GreyPng(16384, 1)));
  EXPECT_THROW(Open(GreyPng(16385, 1)), PlatformError);
  EXPECT_THROW(Open(GreyPng(1, 16385)), PlatformError);
  // 8193 x 8192 is past 64 Mi pixels, though each side is allowed.
  EXPECT_THROW(Open(GreyPng(8193, 8192)), PlatformError);
}

TEST_F(ImagingSimTest, ZeroSizedBmpOpensButCannotBeScaled) {
  auto frame = Open(EncodeBmp(0, 5, {1, 1, 1, 255}));
  // Starting from 1 shows that GetSize really writes the zero.
  uint32_t w = 1, h = 1;
  frame->GetSize(&w, &h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 5u);
  std::vector<uint8_t> buffer(16);
  // The target, stride and size all fit together, so only the empty source can cause the refusal.
  // Its area is 0, which leaves an average nothing to divide by.
  EXPECT_THROW(frame->CopyScaledPixels(2, 2, nullptr, 8, 16, buffer.data()), PlatformError);
}

}  // namespace
}  // namespace carvox_test
