// The shape primitives over many random shapes made of the values that break a rounding or a
// bound (halves, negatives, values past 2^23 and 2^31, NaN, infinity, odd windows): whatever
// comes in, only real rectangles on whole pixels reach the hook, and never more rows than the
// shape has. Game thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "card/primitives.h"
#include "card_fixture.h"

namespace carvox {
namespace {

// Positions drawn from the values that break a rounding: exact halves, negative ones, values
// next to a half, values past 2^23 (already whole) and past 2^31 (beyond int), NaN, infinity.
class Inputs {
 public:
  explicit Inputs(uint32_t seed) : rng_(seed) {}

  float Position() {
    switch (Pick(9)) {
      case 0:
        return static_cast<float>(Between(-4000, 4000)) / 2.0f;
      case 1:
        return std::nextafter(static_cast<float>(Between(-4000, 4000)) + 0.5f,
                              Pick(2) ? 1e9f : -1e9f);
      case 2:
        return Uniform(-3000.0f, 3000.0f);
      case 3:
        return Uniform(-1.0f, 1.0f);
      case 4:
        return (Pick(2) ? 1.0f : -1.0f) * Uniform(8388000.0f, 8390000.0f);
      case 5:
        return (Pick(2) ? 1.0f : -1.0f) * Uniform(2.0e9f, 3.0e9f);
      case 6:
        return (Pick(2) ? 1.0f : -1.0f) * Uniform(1.0e30f, 3.0e38f);
      case 7:
        return Pick(4) == 0 ? std::numeric_limits<float>::quiet_NaN()
                            : (Pick(2) ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
      default:
        return static_cast<float>(Between(-2000, 2000)) + Uniform(0.0f, 1.0f);
    }
  }

  // Sizes stay small enough that a shape's rows fit the hook's record.
  float Size() {
    switch (Pick(5)) {
      case 0:
        return static_cast<float>(Between(-20, 400)) / 2.0f;
      case 1:
        return Uniform(-5.0f, 5.0f);
      case 2:
        return Pick(3) == 0 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
      default:
        return Uniform(0.0f, 300.0f);
    }
  }

  float Window() {
    static const float kSizes[] = {1920.0f, 1080.0f, 2560.0f, 1440.0f, 1366.0f,
                                   768.0f,  1024.0f, 3840.0f, 1001.0f, 777.5f};
    return kSizes[Pick(sizeof kSizes / sizeof kSizes[0])];
  }

  uint32_t Colour() { return static_cast<uint32_t>(rng_()); }
  int Direction() { return Pick(2) ? 1 : -1; }

 private:
  uint32_t Pick(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
  int Between(int lo, int hi) {
    return lo + static_cast<int>(Pick(static_cast<uint32_t>(hi - lo)));
  }
  float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

  std::mt19937 rng_;
};

// Whether a position in pixels sits on a whole pixel; past 2^20 a float's own spacing is
// coarser than the check, and every float there is whole anyway.
bool OnWholePixel(double pixels) {
  if (std::fabs(pixels) > 1048576.0) return true;
  return std::fabs(pixels - std::round(pixels)) < 1e-3;
}

// Names the first drawn rectangle that is no real rectangle on whole pixels, or "".
std::string FirstBadRect(float screen_w, float screen_h) {
  for (const vicehook::DrawCall& d : vicehook::Draws()) {
    if (d.kind != vicehook::DrawKind::kRect) continue;
    const float fields[] = {d.x, d.y, d.w, d.h};
    const bool finite =
        std::all_of(std::begin(fields), std::end(fields), [](float v) { return std::isfinite(v); });
    const double left = static_cast<double>(d.x) * screen_w;
    const double top = static_cast<double>(d.y) * screen_h;
    const double right = left + static_cast<double>(d.w) * screen_w;
    const double bottom = top + static_cast<double>(d.h) * screen_h;
    if (!finite || !(d.w > 0.0f) || !(d.h > 0.0f) || !OnWholePixel(left) || !OnWholePixel(top) ||
        !OnWholePixel(right) || !OnWholePixel(bottom)) {
      std::ostringstream out;
      out << "{" << d.x << "," << d.y << " " << d.w << "x" << d.h << "}";
      return out.str();
    }
  }
  return "";
}

size_t RectCount() {
  size_t n = 0;
  for (const vicehook::DrawCall& d : vicehook::Draws()) n += d.kind == vicehook::DrawKind::kRect;
  return n;
}

// The most rows a shape may send: one rectangle; a pair of rows per pixel of the (clamped)
// radius and the band; one column per pixel of the width.
size_t MostRects(int shape, float w, float h, float radius) {
  if (shape == 0) return 1;
  if (shape == 1) {
    float r = std::min({w / 2.0f, radius, h / 2.0f});
    if (!(r > 0.0f)) r = 0.0f;
    return 2 * static_cast<size_t>(std::ceil(std::min(r, 65536.0f))) + 1;
  }
  if (!(w > 0.0f)) return 0;
  return static_cast<size_t>(std::ceil(std::min(w, 65536.0f)));
}

class PrimitivesHostileTest : public carvox_test::CardFixture {};

TEST_F(PrimitivesHostileTest, OnlyRealRectsOnWholePixelsAndNoMoreRowsThanTheShapeHas) {
  enum Shape { kRect, kRoundRect, kTriangle };
  struct Case {
    const char* name;
    Shape shape;
  } cases[] = {{"FillRect", kRect}, {"FillRoundRect", kRoundRect}, {"FillTriangle", kTriangle}};
  constexpr int kShapesPerCase = 20000;
  for (const Case& c : cases) {
    Inputs in(0xca4d0000u + static_cast<uint32_t>(c.shape));
    size_t rects_seen = 0;
    for (int i = 0; i < kShapesPerCase; ++i) {
      SetWindow(in.Window(), in.Window());
      vicehook::ClearDraws();
      const float x = in.Position();
      const float y = in.Position();
      const float w = in.Size();
      const float h = in.Size();
      const uint32_t colour = in.Colour();
      float extra = 0.0f;
      int direction = 0;
      switch (c.shape) {
        case kRect:
          FillRect(canvas_, x, y, w, h, colour);
          break;
        case kRoundRect:
          extra = in.Size();
          FillRoundRect(canvas_, x, y, w, h, extra, colour);
          break;
        case kTriangle:
          direction = in.Direction();
          FillTriangle(canvas_, x, y, w, h, direction, colour);
          break;
      }
      ASSERT_EQ(vicehook::DroppedDraws(), 0u) << c.name;
      const std::string shape = std::string(c.name) + " x=" + std::to_string(x) +
                                " y=" + std::to_string(y) + " w=" + std::to_string(w) +
                                " h=" + std::to_string(h) + " r=" + std::to_string(extra) +
                                " dir=" + std::to_string(direction);
      ASSERT_EQ(FirstBadRect(canvas_.w, canvas_.h), "") << shape;
      const size_t drawn = RectCount();
      ASSERT_LE(drawn, MostRects(c.shape, w, h, extra)) << shape;
      // NaN in a rectangle's own box leaves nothing to draw.
      if (c.shape == kRect && (std::isnan(x) || std::isnan(y) || std::isnan(w) || std::isnan(h))) {
        ASSERT_EQ(drawn, 0u) << shape;
      }
      rects_seen += drawn;
    }
    // The inputs must reach the drawing path often, or the checks prove little.
    EXPECT_GT(rects_seen, static_cast<size_t>(kShapesPerCase) / 8) << c.name;
  }
}

}  // namespace
}  // namespace carvox
