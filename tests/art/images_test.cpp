// Cover and backdrop rendering, the blur and the PNG writer, checked pixel by pixel on the
// files they write. Test thread.
#include "art/images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "art_fixture.h"
#include "platform/imaging.h"
#include "platform/sim/sim_desktop.h"
#include "shared/media_state.h"

namespace carvox_test {
namespace {

using carvox::RenderBackdrop;
using carvox::RenderCover;

class ImagesTest : public ArtTest {
 protected:
  // Writes the fixture as a file of the test's folder and returns its path.
  std::string Source(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = temp() + name;
    WriteBytes(path, bytes);
    return path;
  }
  Image Cover(const std::vector<uint8_t>& source_bytes) {
    std::string out = temp() + "cover.png";
    EXPECT_TRUE(RenderCover(Wide(Source("source", source_bytes)), Wide(out)));
    return ReadPng(out);
  }
  Image Backdrop(const std::vector<uint8_t>& source_bytes) {
    std::string out = temp() + "backdrop.png";
    EXPECT_TRUE(RenderBackdrop(Wide(Source("source", source_bytes)), Wide(out)));
    return ReadPng(out);
  }
};

int CountAlpha(const Image& image, uint8_t alpha) {
  int count = 0;
  for (size_t i = 3; i < image.bgra.size(); i += 4) count += image.bgra[i] == alpha ? 1 : 0;
  return count;
}

TEST_F(ImagesTest, CoverCornersFadeOverEightPixelsAndMirror) {
  Image cover = Cover(EncodePng(Uniform(300, 300, {10, 20, 30, 255})));
  ASSERT_EQ(cover.width, 176u);
  ASSERT_EQ(cover.height, 176u);
  const uint8_t kRow[9] = {0, 0, 0, 0, 57, 152, 217, 251, 255};
  for (uint32_t j = 0; j < 9; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(cover.At(0, j)[3], kRow[j]);
    EXPECT_EQ(cover.At(j, 0)[3], kRow[j]);
    EXPECT_EQ(cover.At(0, 175 - j)[3], kRow[j]);
    EXPECT_EQ(cover.At(175, j)[3], kRow[j]);
    EXPECT_EQ(cover.At(175 - j, 175)[3], kRow[j]);
  }
  EXPECT_EQ(CountAlpha(cover, 0), 40);
  // Everything but the four 8 x 8 corners is opaque.
  for (uint32_t i = 0; i < 176; ++i) {
    for (uint32_t j = 0; j < 176; ++j) {
      bool corner = (i < 8 || i >= 168) && (j < 8 || j >= 168);
      if (!corner) {
        ASSERT_EQ(cover.At(i, j)[3], 255) << i << "," << j;
      }
    }
  }
  // The colour stays as decoded, also where the mask hides it.
  EXPECT_EQ(cover.At(0, 0)[0], 10);
  EXPECT_EQ(cover.At(0, 0)[1], 20);
  EXPECT_EQ(cover.At(0, 0)[2], 30);
}

TEST_F(ImagesTest, CoverDropsTheSourceTransparency) {
  Image cover = Cover(EncodePng(Uniform(64, 64, {200, 100, 50, 0})));
  EXPECT_EQ(cover.At(88, 88)[3], 255);
  EXPECT_EQ(cover.At(88, 88)[0], 200);
  EXPECT_EQ(CountAlpha(cover, 0), 40);
}

// The cover is the middle 176 x 176 of the source scaled so that its shorter side is 176.
TEST_F(ImagesTest, CoverIsTheCentredCropOfTheScaledSource) {
  struct Case {
    const char* name;
    uint32_t width, height;
    uint32_t scaled_width, scaled_height;
    uint32_t left, top;
  };
  const Case kCases[] = {
      {"square 300", 300, 300, 176, 176, 0, 0},
      {"landscape 640x480", 640, 480, 235, 176, 29, 0},
      {"portrait 480x640", 480, 640, 176, 235, 0, 29},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> png = EncodePng(Pattern(c.width, c.height));
    Image cover = Cover(png);
    ASSERT_EQ(cover.width, 176u);

    // The whole scaled source, from the same scaler, to find the window in.
    std::string source = temp() + "source";
    Image scaled{c.scaled_width, c.scaled_height, {}};
    scaled.bgra.resize(static_cast<size_t>(c.scaled_width) * c.scaled_height * 4);
    auto frame = carvox::platform::OpenImageFile(Wide(source));
    frame->CopyScaledPixels(c.scaled_width, c.scaled_height, nullptr, c.scaled_width * 4,
                            static_cast<uint32_t>(scaled.bgra.size()), scaled.bgra.data());

    int mismatches = 0;
    int mismatches_one_off = 0;
    for (uint32_t i = 0; i < 176; ++i) {
      for (uint32_t j = 0; j < 176; ++j) {
        const uint8_t* got = cover.At(i, j);
        const uint8_t* want = scaled.At(i + c.top, j + c.left);
        for (int ch = 0; ch < 3; ++ch) mismatches += got[ch] != want[ch] ? 1 : 0;
        // The same window one pixel further along the cropped axis, where that exists.
        uint32_t off_i = i + c.top + (c.top > 0 ? 1 : 0);
        uint32_t off_j = j + c.left + (c.top > 0 ? 0 : 1);
        if (off_i >= c.scaled_height || off_j >= c.scaled_width) continue;
        const uint8_t* off = scaled.At(off_i, off_j);
        for (int ch = 0; ch < 3; ++ch) mismatches_one_off += got[ch] != off[ch] ? 1 : 0;
      }
    }
    EXPECT_EQ(mismatches, 0);
    // The pattern differs pixel to pixel, so a window one pixel off would not match.
    EXPECT_GT(mismatches_one_off, 1000);
  }
}

TEST_F(ImagesTest, BackdropCornersFadeOverFourPixels) {
  Image backdrop = Backdrop(EncodePng(Uniform(100, 100, {90, 90, 90, 255})));
  ASSERT_EQ(backdrop.width, 190u);
  ASSERT_EQ(backdrop.height, 56u);
  const uint8_t kRow[5] = {0, 51, 176, 246, 255};
  for (uint32_t j = 0; j < 5; ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(backdrop.At(0, j)[3], kRow[j]);
    EXPECT_EQ(backdrop.At(0, 189 - j)[3], kRow[j]);
    EXPECT_EQ(backdrop.At(55, j)[3], kRow[j]);
    EXPECT_EQ(backdrop.At(j, 0)[3], kRow[j]);
  }
  EXPECT_EQ(CountAlpha(backdrop, 0), 4);
  EXPECT_EQ(backdrop.At(28, 95)[3], 255);
}

// Darkened to at most 0.55 of the brightness, bright art further to a mean luminance of 62,
// with the saturation raised by a quarter.
TEST_F(ImagesTest, BackdropGradesUniformColours) {
  struct Case {
    const char* name;
    Bgra source;
    uint8_t b, g, r;
  };
  const Case kCases[] = {
      {"grey 100", {100, 100, 100, 255}, 55, 55, 55},
      {"grey 200", {200, 200, 200, 255}, 62, 62, 62},
      {"black", {0, 0, 0, 255}, 0, 0, 0},
      {"pure red", {0, 0, 255, 255}, 0, 0, 164},
      {"white", {255, 255, 255, 255}, 62, 62, 62},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Image backdrop = Backdrop(EncodePng(Uniform(40, 40, c.source)));
    ASSERT_EQ(backdrop.bgra.size(), 190u * 56u * 4u);
    int wrong = 0;
    for (size_t i = 0; i < backdrop.bgra.size(); i += 4) {
      wrong += backdrop.bgra[i] != c.b || backdrop.bgra[i + 1] != c.g || backdrop.bgra[i + 2] != c.r
                   ? 1
                   : 0;
    }
    EXPECT_EQ(wrong, 0) << "first pixel " << int(backdrop.bgra[0]) << " " << int(backdrop.bgra[1])
                        << " " << int(backdrop.bgra[2]);
  }
}

// The strip is rows 67 to 122 of the 190 x 190 square, cut before the blur: a green band there
// between red and blue shows no trace of either, while one row off would blur it in.
TEST_F(ImagesTest, BackdropShowsOnlyTheMiddleBandOfTheSquare) {
  Image source = Uniform(190, 190, {0, 0, 255, 255});
  for (uint32_t y = 67; y < 190; ++y) {
    for (uint32_t x = 0; x < 190; ++x) {
      uint8_t* p = source.bgra.data() + (static_cast<size_t>(y) * 190 + x) * 4;
      p[0] = y <= 122 ? 0 : 255;
      p[1] = y <= 122 ? 200 : 0;
      p[2] = 0;
    }
  }
  Image backdrop = Backdrop(EncodePng(source));
  ASSERT_EQ(backdrop.bgra.size(), 190u * 56u * 4u);
  int foreign = 0;
  for (size_t i = 0; i < backdrop.bgra.size(); i += 4) {
    foreign += backdrop.bgra[i] != 0 || backdrop.bgra[i + 2] != 0 ? 1 : 0;
  }
  EXPECT_EQ(foreign, 0);
  EXPECT_GT(backdrop.At(28, 95)[1], 50);
}

// A bright orange band with a dark blue block in its middle, worked out without the code:
// the block keeps 21 pixels (three passes of radius 7) from every edge of the band, so the
// repeated edges add nothing and the three blurs are one convolution with the box kernel taken
// three times. The blurred block is then the orange plus (blue - orange) times a horizontal
// and a vertical coverage, and the blur keeps the band's mean luminance. The pixels checked
// near the block's edges differ by several levels for a radius of 5 or a single pass, and the
// far one for red and blue swapped in the mean luminance (the brightness factor would be 0.55).
class BackdropOfABlock : public ImagesTest {
 protected:
  static constexpr uint32_t kBandTop = 67;  // the band is rows 67 to 122 of the 190 x 190 square
  static constexpr int kBlockTop = 21, kBlockBottom = 34, kBlockLeft = 60, kBlockRight = 129;
  static constexpr double kOrange[3] = {10, 120, 250};  // blue, green, red
  static constexpr double kBlue[3] = {200, 40, 0};

  static Image Source() {
    Image image = Uniform(190, 190, {10, 120, 250, 255});
    for (int y = kBlockTop; y <= kBlockBottom; ++y) {
      for (int x = kBlockLeft; x <= kBlockRight; ++x) {
        uint8_t* p = image.bgra.data() + ((kBandTop + y) * 190 + x) * 4;
        p[0] = 200;
        p[1] = 40;
        p[2] = 0;
      }
    }
    return image;
  }

  // The weight of offset d in three 15-tap boxes one after the other: the number of ways
  // three offsets from -7 to 7 add up to d, of 15 x 15 x 15.
  static double TripleBoxWeight(int d) {
    int ways = 0;
    for (int a = -7; a <= 7; ++a)
      for (int b = -7; b <= 7; ++b) ways += (d - a - b >= -7 && d - a - b <= 7) ? 1 : 0;
    return ways / 3375.0;
  }
  // How much of the span first..last the triple box around position p covers.
  static double Coverage(int p, int first, int last) {
    double sum = 0.0;
    for (int d = -21; d <= 21; ++d)
      sum += (p + d >= first && p + d <= last) ? TripleBoxWeight(d) : 0.0;
    return sum;
  }
  static double Luminance(const double* bgr) {
    return 0.299 * bgr[2] + 0.587 * bgr[1] + 0.114 * bgr[0];
  }
  // The backdrop's blue, green and red at band row y, column x.
  static void Expected(int y, int x, double out[3]) {
    const double block_share = 14.0 * 70.0 / (190.0 * 56.0);
    const double mean = Luminance(kOrange) + block_share * (Luminance(kBlue) - Luminance(kOrange));
    const double k = std::min(62.0 / mean, 0.55);
    const double cover =
        Coverage(x, kBlockLeft, kBlockRight) * Coverage(y, kBlockTop, kBlockBottom);
    double blurred[3];
    for (int c = 0; c < 3; ++c) blurred[c] = kOrange[c] + (kBlue[c] - kOrange[c]) * cover;
    const double l = Luminance(blurred);
    for (int c = 0; c < 3; ++c) out[c] = std::clamp(((blurred[c] - l) * 1.25 + l) * k, 0.0, 255.0);
  }
};

TEST_F(BackdropOfABlock, BlursThreeTimesWithRadiusSevenAndGradesByTheMeanLuminance) {
  // The far pixel by hand: mean luminance 146.33 - 980 / 10640 x 100.05 = 137.115, so the
  // factor is 62 / 137.115 = 0.4522; the pixel's own luminance is 146.33; red
  // ((250 - 146.33) x 1.25 + 146.33) x 0.4522 = 124.8, green 51.3, blue below 0.
  double far[3];
  Expected(28, 5, far);
  ASSERT_NEAR(far[2], 124.77, 0.01);
  ASSERT_NEAR(far[1], 51.29, 0.01);
  ASSERT_EQ(far[0], 0.0);

  Image backdrop = Backdrop(EncodePng(Source()));
  ASSERT_EQ(backdrop.bgra.size(), 190u * 56u * 4u);
  const std::pair<int, int> pixels[] = {
      {28, 5},                                                     // far from the block
      {27, 46}, {27, 52}, {27, 58}, {27, 62}, {27, 68}, {27, 75},  // across its left edge
      {10, 95}, {15, 95}, {20, 95}, {24, 95},                      // across its top edge
      {27, 95},                                                    // its middle
  };
  for (const auto& [y, x] : pixels) {
    double want[3];
    Expected(y, x, want);
    const uint8_t* got = backdrop.At(static_cast<uint32_t>(y), static_cast<uint32_t>(x));
    for (int c = 0; c < 3; ++c) {
      // Single against double precision may move a value across a whole level.
      EXPECT_NEAR(got[c], std::floor(want[c]), 1.0)
          << "row " << y << " column " << x << " channel " << c;
    }
  }
}

// A wide source is stretched to a square, not cropped: its red left quarter shows on the left
// of the strip (a centred square crop would be all blue).
TEST_F(ImagesTest, BackdropStretchesANonSquareSource) {
  Image source = Uniform(400, 100, {255, 0, 0, 255});
  for (uint32_t y = 0; y < 100; ++y) {
    for (uint32_t x = 0; x < 100; ++x) {
      uint8_t* p = source.bgra.data() + (static_cast<size_t>(y) * 400 + x) * 4;
      p[0] = 0;
      p[2] = 255;
    }
  }
  Image backdrop = Backdrop(EncodePng(source));
  ASSERT_EQ(backdrop.width, 190u);
  EXPECT_GT(backdrop.At(28, 10)[2], 100);
  EXPECT_EQ(backdrop.At(28, 10)[0], 0);
  EXPECT_GT(backdrop.At(28, 180)[0], 100);
  EXPECT_EQ(backdrop.At(28, 180)[2], 0);
}

TEST_F(ImagesTest, JpegSourcesRenderToo) {
  std::vector<uint8_t> jpeg = EncodeJpeg(Uniform(640, 640, {40, 80, 120, 255}));
  Image cover = Cover(jpeg);
  ASSERT_EQ(cover.width, 176u);
  EXPECT_NEAR(cover.At(88, 88)[0], 40, 2);
  EXPECT_NEAR(cover.At(88, 88)[2], 120, 2);
  EXPECT_EQ(Backdrop(jpeg).width, 190u);
}

// Damaged and hostile pictures fail both renders cleanly and leave no destination behind.
TEST_F(ImagesTest, UndecodableSourcesFailBothRenders) {
  std::vector<uint8_t> png = EncodePng(Pattern(64, 64));
  std::vector<uint8_t> jpeg = EncodeJpeg(Pattern(64, 64));
  std::vector<uint8_t> truncated_png(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
  std::vector<uint8_t> corrupt_png = png;
  for (size_t i = 40; i < corrupt_png.size() - 12; i += 7) corrupt_png[i] ^= 0x5A;
  std::vector<uint8_t> truncated_jpeg(jpeg.begin(),
                                      jpeg.begin() + static_cast<long>(jpeg.size() / 2));
  std::vector<uint8_t> corrupt_jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',
                                       'F',  0x00, 0xFF, 0xFF, 0xFF, 0x13, 0x37, 0x00, 0x01};
  // A complete-looking PNG header that claims 20000 x 20000, with nothing behind it.
  std::vector<uint8_t> huge_png = PngWithHeaderOnly(20000, 20000);
  std::vector<uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  const Case kCases[] = {
      {"truncated PNG", truncated_png},
      {"corrupt PNG", corrupt_png},
      {"truncated JPEG", truncated_jpeg},
      {"corrupt JPEG", corrupt_jpeg},
      {"zero-width BMP", EncodeBmp(0, 16, {1, 2, 3, 255})},
      {"zero-height BMP", EncodeBmp(16, 0, {1, 2, 3, 255})},
      {"PNG header claiming 20000 x 20000", huge_png},
      {"GIF", gif},
      {"empty file", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string source = Source("bad", c.bytes);
    std::string cover = temp() + "bad-cover.png";
    std::string backdrop = temp() + "bad-bg.png";
    EXPECT_FALSE(RenderCover(Wide(source), Wide(cover)));
    EXPECT_FALSE(RenderBackdrop(Wide(source), Wide(backdrop)));
    EXPECT_FALSE(FileExists(cover));
    EXPECT_FALSE(FileExists(backdrop));
  }
  EXPECT_FALSE(RenderCover(Wide(temp() + "missing.png"), Wide(temp() + "out.png")));
}

TEST_F(ImagesTest, AWriteFailureIsAFalseResult) {
  std::string source = Source("source.png", EncodePng(Pattern(32, 32)));
  carvox::sim::InjectFault("Imaging.WriteBgraPng", {});
  EXPECT_FALSE(RenderCover(Wide(source), Wide(temp() + "cover.png")));
  EXPECT_FALSE(RenderBackdrop(Wide(source), Wide(temp() + "bg.png")));
  carvox::sim::ClearFaults();
  // A destination in a folder that does not exist.
  EXPECT_FALSE(RenderCover(Wide(source), Wide(temp() + "no/such/cover.png")));
}

TEST(WritePng, KeepsStraightAlphaAndRefusesAMismatchedBuffer) {
  std::string path = ::testing::TempDir() + "carvox-writepng.png";
  std::vector<uint8_t> pixels = {1, 2, 3, 0, 10, 20, 30, 128, 40, 50, 60, 255, 70, 80, 90, 7};
  ASSERT_TRUE(carvox::WritePng(Wide(path), 2, 2, pixels));
  Image back = ReadPng(path);
  EXPECT_EQ(back.bgra, pixels);
  EXPECT_FALSE(carvox::WritePng(Wide(path + "2"), 3, 2, pixels));
  EXPECT_FALSE(carvox::WritePng(Wide(path + "3"), 0, 0, {}));
  std::remove(path.c_str());
}

// --- BoxBlur ---------------------------------------------------------------------------
std::vector<float> Ramp(int32_t width, int32_t height) {
  std::vector<float> image(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<float>((i * 37) % 256);
  return image;
}

TEST(BoxBlur, RadiusZeroLeavesTheImageUnchanged) {
  std::vector<float> image = Ramp(9, 5);
  std::vector<float> before = image;
  carvox::BoxBlur(image, 9, 5, 0);
  EXPECT_EQ(image, before);
}

// One bright pixel in the middle of a dark 1-row image spreads into 2r + 1 equal taps.
TEST(BoxBlur, SpreadsOnePixelIntoTheTaps) {
  std::vector<float> image(11 * 3, 0.0f);
  image[5 * 3 + 2] = 150.0f;
  carvox::BoxBlur(image, 11, 1, 2);
  for (int j = 0; j < 11; ++j) {
    SCOPED_TRACE(j);
    float want = (j >= 3 && j <= 7) ? 30.0f : 0.0f;
    EXPECT_FLOAT_EQ(image[j * 3 + 2], want);
    EXPECT_FLOAT_EQ(image[j * 3], 0.0f);
  }
}

// At the border the edge pixel repeats: a step at the left edge weighs the edge value
// radius + 1 times.
TEST(BoxBlur, RepeatsEdgePixels) {
  const int32_t w = 6, h = 4;
  std::vector<float> image(static_cast<size_t>(w) * h * 3, 0.0f);
  for (int32_t i = 0; i < h; ++i) image[static_cast<size_t>(i) * w * 3] = 70.0f;  // column 0
  carvox::BoxBlur(image, w, h, 3);
  // Column 0 sees columns -3..3 clamped: four taps of column 0, of 7.
  EXPECT_FLOAT_EQ(image[0], 40.0f);
  EXPECT_FLOAT_EQ(image[3], 30.0f);  // column 1: three taps of column 0
  EXPECT_FLOAT_EQ(image[(static_cast<size_t>(h - 1) * w) * 3], 40.0f);
}

// --- Hostile thumbnails ----------------------------------------------------------------------
// The ceiling is judged from the header: a source one row past it is refused before a single
// pixel is decoded, by both renders, and one at the ceiling renders.
TEST_F(ImagesTest, SourcesPastThePixelCeilingAreRefusedUndecoded) {
  ASSERT_EQ(carvox::kMaxThumbnailPixels, 3072u * 3072u);
  const struct {
    const char* name;
    uint32_t width, height;
    bool renders;
  } kCases[] = {
      {"at the ceiling", 3072, 3072, true},
      {"one row past it", 3072, 3073, false},
      {"wide, just past it", 4097, 2304, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string source =
        Source("big.jpg", EncodeJpeg(Uniform(c.width, c.height, {9, 99, 199, 255})));
    carvox::sim::ClearCallCounts();
    EXPECT_EQ(RenderCover(Wide(source), Wide(temp() + "big-cover.png")), c.renders);
    EXPECT_EQ(RenderBackdrop(Wide(source), Wide(temp() + "big-bg.png")), c.renders);
    EXPECT_EQ(carvox::sim::CallCount("Imaging.Decode"), c.renders ? 2 : 0);
  }
}

// A thumbnail whose pixels fail to decode costs one decode per try: the backdrop that the art
// cache asks for next, from that same file, fails without decoding it again. Only that very
// next backdrop is skipped, and only after a decode failure.
TEST_F(ImagesTest, ABackdropRightAfterAFailedCoverDecodeSkipsTheFile) {
  std::vector<uint8_t> jpeg = EncodeJpeg(Pattern(64, 64));
  std::string broken =
      Source("broken.jpg", {jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)});
  std::string good = Source("good.jpg", jpeg);
  const std::string bg = temp() + "bg.png";
  carvox::sim::ClearCallCounts();

  EXPECT_FALSE(RenderCover(Wide(broken), Wide(temp() + "cover.png")));
  EXPECT_EQ(carvox::sim::CallCount("Imaging.Decode"), 1);
  EXPECT_FALSE(RenderBackdrop(Wide(broken), Wide(bg)));
  EXPECT_EQ(carvox::sim::CallCount("Imaging.Decode"), 1);
  // Asked again later, it is decoded (and fails) like any source.
  EXPECT_FALSE(RenderBackdrop(Wide(broken), Wide(bg)));
  EXPECT_EQ(carvox::sim::CallCount("Imaging.Decode"), 2);

  // Another file after a failed cover renders as usual.
  EXPECT_FALSE(RenderCover(Wide(broken), Wide(temp() + "cover.png")));
  EXPECT_TRUE(RenderBackdrop(Wide(good), Wide(bg)));

  // A cover that decoded but could not be written leaves the backdrop its own decode.
  carvox::sim::InjectFault("Imaging.WriteBgraPng",
                           {carvox::sim::FaultKind::kFail, carvox::platform::kErrorFail, 1});
  EXPECT_FALSE(RenderCover(Wide(good), Wide(temp() + "cover.png")));
  EXPECT_TRUE(RenderBackdrop(Wide(good), Wide(bg)));
}

// A stop asked of the worker ends a render's decode, which then fails like a damaged file.
TEST_F(ImagesTest, ARenderDuringAStopFails) {
  std::string source = Source("source.png", EncodePng(Pattern(64, 64)));
  carvox::RequestStop();
  EXPECT_FALSE(RenderCover(Wide(source), Wide(temp() + "cover.png")));
  EXPECT_FALSE(RenderBackdrop(Wide(source), Wide(temp() + "bg.png")));
  carvox::ResetStopAndCommands();
  EXPECT_TRUE(RenderCover(Wide(source), Wide(temp() + "cover.png")));
}

}  // namespace
}  // namespace carvox_test
