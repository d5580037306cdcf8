// The drawing primitives against the exact drawRect, drawImage and drawText calls they make.
// Game thread.
#include "card/primitives.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "card_fixture.h"

namespace carvox {
namespace {

using carvox_test::Px;

// Four different bytes, so a lost or reordered channel changes the value.
constexpr uint32_t kC = 0x11223344;

// Powers of two, so every fraction the hook receives converts back to pixels exactly.
class PrimitivesTest : public carvox_test::CardFixture {
 protected:
  // The size is set after the fixture's own set-up, so that it is the one in force when a test
  // starts.
  void SetUp() override {
    CardFixture::SetUp();
    SetWindow(1024.0f, 512.0f);
  }
};

// Halves go towards positive infinity, not away from zero: -2.5 becomes -2, where std::round would
// give -3.
TEST(RoundPx, HalvesRoundUpwards) {
  struct Case {
    const char* name;
    float v, want;
  } cases[] = {
      {"positive half", 2.5f, 3.0f},       {"negative half", -2.5f, -2.0f},
      {"below half", 2.49f, 2.0f},         {"minus a half", -0.5f, 0.0f},
      {"below minus half", -0.51f, -1.0f}, {"whole", 7.0f, 7.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(RoundPx(c.v), c.want) << c.name;
}

// The low byte is fade times opacity times 255, rounded and held between 1 and 255: 0.97 gives
// 247.35, so 0xf7, and 0.25 gives 63.75, so 0x40. A fade of 0 still leaves 1.
TEST_F(PrimitivesTest, CardColourFadesAlphaButNeverToZero) {
  struct Case {
    const char* name;
    float alpha;
    uint32_t rgb;
    float opacity;
    uint32_t want;
  } cases[] = {
      {"faded out keeps alpha 1", 0.0f, 0xffffff, 1.0f, 0xffffff01},
      {"full", 1.0f, 0xffffff, 1.0f, 0xffffffff},
      {"card background", 1.0f, 0x181818, 0.97f, 0x181818f7},
      {"quarter fade", 0.25f, 0xffffff, 1.0f, 0xffffff40},
      {"fade times opacity", 0.5f, 0x123456, 0.5f, 0x12345640},
      {"rounds half up", 1.0f, 0x000000, 0.5f, 0x00000080},
      {"over-bright clamps", 1.0f, 0xabcdef, 2.0f, 0xabcdefff},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CardColour({1024.0f, 512.0f, c.alpha}, c.rgb, c.opacity), c.want) << c.name;
  }
}

// Each result follows from rounding the left and right edges apart. The sliver runs from 10.2 to
// 10.4, both 10, and vanishes; the thin column runs from 10.4 to 10.7, so 10 to 11, and keeps a
// pixel although it is only 0.3 wide.
TEST_F(PrimitivesTest, FillRectSnapsBothEdgesAndSkipsEmptyResults) {
  struct Case {
    const char* name;
    float x, y, w, h;
    std::vector<Px> want;
  } cases[] = {
      {"whole pixels", 10, 5, 20, 4, {{10, 5, 20, 4, kC}}},
      {"halves round up", 2.5f, 2.5f, 3, 3, {{3, 3, 3, 3, kC}}},
      {"negative halves round up", -2.5f, -2.5f, 5, 5, {{-2, -2, 5, 5, kC}}},
      {"edges snapped, not the size", 10.4f, 0, 10.2f, 1, {{10, 0, 11, 1, kC}}},
      {"sliver rounds to nothing", 10.2f, 5, 0.2f, 4, {}},
      {"thin column keeps one pixel", 10.4f, 5, 0.3f, 4, {{10, 5, 1, 4, kC}}},
      {"negative width", 10, 5, -3, 4, {}},
      {"zero height", 10, 5, 3, 0, {}},
      {"not a number", std::numeric_limits<float>::quiet_NaN(), 5, 3, 4, {}},
  };
  for (const Case& c : cases) {
    // The record grows with each call, so it is emptied before each case.
    vicehook::ClearDraws();
    FillRect(canvas_, c.x, c.y, c.w, c.h, kC);
    EXPECT_EQ(Rects(), c.want) << c.name;
  }
}

// The shared edge 10.5 becomes 11 in both calls, as the right end of one and the left end of the
// other; the second then ends at 20.5, so 21, and is 10 wide.
TEST_F(PrimitivesTest, NeighboursSharingAnEdgeNeitherGapNorOverlap) {
  FillRect(canvas_, 0.0f, 0.0f, 10.5f, 1.0f, kC);
  FillRect(canvas_, 10.5f, 0.0f, 10.0f, 1.0f, kC);
  const std::vector<Px> want = {{0, 0, 11, 1, kC}, {11, 0, 10, 1, kC}};
  EXPECT_EQ(Rects(), want);
}

// The order of calls is part of the expectation: top row, its bottom twin, then the next pair,
// with the band last. For radius 2 the first row has inset 2 - sqrt(4 - 2.25) = 0.68, so it runs
// from 1 to 19; the second has 0.06, which rounds away.
TEST_F(PrimitivesTest, RoundRectRowsPillsAndSquareCorners) {
  struct Case {
    const char* name;
    float x, y, w, h, radius;
    std::vector<Px> want;
  } cases[] = {
      {"radius 0 is one call", 10, 20, 30, 40, 0, {{10, 20, 30, 40, kC}}},
      {"negative radius is square", 10, 20, 30, 40, -5, {{10, 20, 30, 40, kC}}},
      // Radius 5 on a bar 4 high is cut to 2: two rows at each end, no middle band.
      {"pill with clamped radius",
       10,
       20,
       100,
       4,
       5,
       {{11, 20, 98, 1, kC}, {11, 23, 98, 1, kC}, {10, 21, 100, 1, kC}, {10, 22, 100, 1, kC}}},
      {"rows then middle band",
       0,
       0,
       20,
       10,
       2,
       {{1, 0, 18, 1, kC},
        {1, 9, 18, 1, kC},
        {0, 1, 20, 1, kC},
        {0, 8, 20, 1, kC},
        {0, 2, 20, 6, kC}}},
  };
  for (const Case& c : cases) {
    vicehook::ClearDraws();
    FillRoundRect(canvas_, c.x, c.y, c.w, c.h, c.radius, kC);
    EXPECT_EQ(Rects(), c.want) << c.name;
  }
}

// Row 0 gives 16 - sqrt(15.75) = 12.03, so inset 12 and width 32 - 24 = 8. The bottom rows count
// up from 231, the last pixel row of 200 + 32. Sixteen pairs use the full height, which leaves a
// band of height 0.
TEST_F(PrimitivesTest, CircleOf32IsSixteenRowPairsAndNoBand) {
  // Left inset and width of row i from the top (and from the bottom), worked out by hand from
  // 16 - sqrt(256 - (15.5 - i)^2).
  const long inset[16] = {12, 9, 7, 6, 5, 4, 3, 2, 2, 1, 1, 1, 0, 0, 0, 0};
  const long width[16] = {8, 14, 18, 20, 22, 24, 26, 28, 28, 30, 30, 30, 32, 32, 32, 32};
  FillRoundRect(canvas_, 100.0f, 200.0f, 32.0f, 32.0f, 16.0f, kC);
  std::vector<Px> want;
  for (int i = 0; i < 16; ++i) {
    want.push_back({100 + inset[i], 200 + i, width[i], 1, kC});
    want.push_back({100 + inset[i], 231 - i, width[i], 1, kC});
  }
  EXPECT_EQ(Rects(), want);
}

// Column 0 is 11.33 high and runs from 20.58 to 31.92, so 21 to 32; column 8 is 0.67 high and runs
// from 25.92 to 26.58, so 26 to 27. Pointing left starts at 100 + 9 - 1 = 108 and steps down with
// the same heights.
TEST_F(PrimitivesTest, TriangleColumnsPointBothWays) {
  // Column k from the base: 12 x (1 - (k + 0.5) / 9) high, centred on y + 6; at y = 20.25 every
  // column keeps at least one pixel. Tops and bottoms in whole pixels:
  const long top[9] = {21, 21, 22, 23, 23, 24, 25, 25, 26};
  const long bottom[9] = {32, 31, 31, 30, 29, 29, 28, 27, 27};
  struct Case {
    const char* name;
    int direction;
    long base_x;
    long step;
  } cases[] = {{"pointing right", 1, 100, 1}, {"pointing left", -1, 108, -1}};
  for (const Case& c : cases) {
    vicehook::ClearDraws();
    FillTriangle(canvas_, 100.0f, 20.25f, 9.0f, 12.0f, c.direction, kC);
    std::vector<Px> want;
    for (int k = 0; k < 9; ++k) {
      want.push_back({c.base_x + c.step * k, top[k], 1, bottom[k] - top[k], kC});
    }
    EXPECT_EQ(Rects(), want) << c.name;
  }
}

// The record is not cleared between the calls, so the one check at the end covers zero, negative
// and NaN widths together.
TEST_F(PrimitivesTest, TriangleWithoutWidthDrawsNothing) {
  FillTriangle(canvas_, 10.0f, 10.0f, 0.0f, 12.0f, 1, kC);
  FillTriangle(canvas_, 10.0f, 10.0f, -4.0f, 12.0f, -1, kC);
  FillTriangle(canvas_, 10.0f, 10.0f, std::numeric_limits<float>::quiet_NaN(), 12.0f, 1, kC);
  EXPECT_TRUE(vicehook::Draws().empty());
}

TEST_F(PrimitivesTest, DrawTextureRoundsPositionAndSizeAndFadesAlpha) {
  canvas_.alpha = 0.5f;
  DrawTexture(canvas_, 7, 10.5f, 20.4f, 87.6f, 30.5f, 0.5f);
  const auto images = Calls(vicehook::DrawKind::kImage);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].texture, 7);
  EXPECT_EQ(images[0].x, 11.0f / 1024.0f);
  EXPECT_EQ(images[0].y, 20.0f / 512.0f);
  EXPECT_EQ(images[0].w, 88.0f / 1024.0f);
  EXPECT_EQ(images[0].h, 31.0f / 512.0f);
  EXPECT_EQ(images[0].alpha, 0.25f);
}

// Text keeps its fractional pixels: position and height are only divided by the window size, so
// the expected values use 10.3 and 20.7 as they are.
TEST_F(PrimitivesTest, DrawLabelPlacesTextUnrounded) {
  DrawLabel(canvas_, "0:12", 10.3f, 20.7f, 11.0f, kC, 2);
  const auto texts = Calls(vicehook::DrawKind::kText);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_STREQ(texts[0].text, "0:12");
  EXPECT_EQ(texts[0].x, 10.3f / 1024.0f);
  EXPECT_EQ(texts[0].y, 20.7f / 512.0f);
  EXPECT_EQ(texts[0].h, 11.0f / 512.0f);
  EXPECT_EQ(texts[0].color, kC);
  EXPECT_EQ(texts[0].align, 2);
}

}  // namespace
}  // namespace carvox
