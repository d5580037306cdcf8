// The imaging stand-in that the artwork renders through: decoding, its size limits, the
// area-averaging scaler and the window copy. Test thread.
#include <gtest/gtest.h>

#include <png.h>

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

class ImagingSimTest : public ArtTest {
 protected:
  std::unique_ptr<ImageFrame> Open(const std::vector<uint8_t>& bytes) {
    std::string path = temp() + "image";
    WriteBytes(path, bytes);
    return OpenImageFile(Wide(path));
  }
  static Image Scaled(ImageFrame& frame, uint32_t width, uint32_t height) {
    Image out{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
    frame.CopyScaledPixels(width, height, nullptr, width * 4,
                           static_cast<uint32_t>(out.bgra.size()), out.bgra.data());
    return out;
  }
};

// A grey PNG of any size written row by row, so that large fixtures cost no large buffer.
std::vector<uint8_t> GreyPng(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, png_size_t size) {
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), data, data + size);
      },
      nullptr);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  png_write_info(png, info);
  std::vector<uint8_t> row(width, 77);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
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
    for (int ch = 0; ch < 3; ++ch) {
      EXPECT_NEAR(pixels.At(5, 7)[ch], colour.At(5, 7)[ch], c.tolerance) << ch;
    }
    EXPECT_EQ(pixels.At(5, 7)[3], 255);
  }
}

TEST_F(ImagingSimTest, ExactSizeScaleGivesTheSourcePixels) {
  Image source = Pattern(37, 23);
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
  EXPECT_EQ(doubled.At(0, 2)[0], 90);
  EXPECT_EQ(doubled.At(0, 3)[0], 90);
  EXPECT_EQ(doubled.At(0, 5)[0], 201);
}

TEST_F(ImagingSimTest, AWindowIsTheSameAsTheWholeScaledImage) {
  auto frame = Open(EncodePng(Pattern(50, 40)));
  Image whole = Scaled(*frame, 31, 29);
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

TEST_F(ImagingSimTest, RefusesWindowsAndBuffersThatDoNotFit) {
  auto frame = Open(EncodePng(Pattern(10, 10)));
  std::vector<uint8_t> buffer(20 * 20 * 4);
  struct Case {
    const char* name;
    PixelRect rect;
    uint32_t stride, size;
  };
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

TEST_F(ImagingSimTest, RefusesImagesPastTheSizeLimits) {
  EXPECT_NO_THROW(Open(GreyPng(16384, 1)));
  EXPECT_THROW(Open(GreyPng(16385, 1)), PlatformError);
  EXPECT_THROW(Open(GreyPng(1, 16385)), PlatformError);
  // 8193 x 8192 is past 64 Mi pixels, though each side is allowed.
  EXPECT_THROW(Open(GreyPng(8193, 8192)), PlatformError);
}

TEST_F(ImagingSimTest, ZeroSizedBmpOpensButCannotBeScaled) {
  auto frame = Open(EncodeBmp(0, 5, {1, 1, 1, 255}));
  uint32_t w = 1, h = 1;
  frame->GetSize(&w, &h);
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(h, 5u);
  std::vector<uint8_t> buffer(16);
  EXPECT_THROW(frame->CopyScaledPixels(2, 2, nullptr, 8, 16, buffer.data()), PlatformError);
}

}  // namespace
}  // namespace carvox_test
