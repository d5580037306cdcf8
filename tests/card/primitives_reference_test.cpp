// The shape primitives against a plain reference of their arithmetic (std::floor, scalar
// divisions, the window read for every row) over many random shapes: every float the hook
// receives must be bit for bit the same. Game thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "card/primitives.h"
#include "card_fixture.h"

namespace carvox {
namespace {

// Draws the same random shapes twice, once through the primitives under test and once through a
// plain scalar model, and demands equal rectangles in equal order. The seeded generator picks a
// window and a shape; the primitives' calls land in the hook's record, the model's in its own
// vector, and both are turned into Rect values that hold raw float bits. For each shape the window
// is set first, then the model is built from it and the record cleared, since the model copies the
// window size only once.
struct Rect {
  uint32_t x, y, w, h;  // the floats' bits
  uint32_t colour;
  bool operator==(const Rect&) const = default;
};

// Lets a failed comparison print floats instead of bit patterns. The colour is left out and the
// stream rounds to its default precision, so two rectangles that differ only in colour or in the
// last bits print alike.
std::ostream& operator<<(std::ostream& os, const Rect& r) {
  float v[4];
  std::memcpy(&v[0], &r.x, 4);
  std::memcpy(&v[1], &r.y, 4);
  std::memcpy(&v[2], &r.w, 4);
  std::memcpy(&v[3], &r.h, 4);
  return os << "{" << v[0] << "," << v[1] << " " << v[2] << "x" << v[3] << "}";
}

// Comparing bits is stricter than comparing floats: 0.0 and -0.0 differ here, though == calls them
// equal.
uint32_t Bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The reference: the arithmetic written the obvious way.
class Reference {
 public:
  Reference(float screen_w, float screen_h) : sw_(screen_w), sh_(screen_h) {}

  // Rounds the two edges and takes the size from their difference: x = 10.4 and w = 10.2 give
  // edges 10 and 21, so 11 pixels, not the 10 that rounding w would give.
  void FillRect(float x, float y, float w, float h, uint32_t colour) {
    const float left = std::floor(x + 0.5f);
    const float top = std::floor(y + 0.5f);
    const float right = std::floor((x + w) + 0.5f);
    const float bottom = std::floor((y + h) + 0.5f);
    // Written as negated comparisons so that a NaN edge, which compares false with everything, is
    // dropped along with empty and reversed boxes.
    if (!(left < right) || !(top < bottom)) return;
    // The subtraction comes before the division; dividing each edge first would round differently
    // and change the last bits.
    rects.push_back(Rect{Bits(left / sw_), Bits(top / sh_), Bits((right - left) / sw_),
                         Bits((bottom - top) / sh_), colour});
  }

  void FillRoundRect(float x, float y, float w, float h, float radius, uint32_t colour) {
    float r = std::min({w / 2.0f, radius, h / 2.0f});
    // Catches NaN as well as zero and negative radii; all of them give square corners.
    if (!(r > 0.0f)) r = 0.0f;
    // Keeps the conversion to int below within range.
    r = std::min(r, 65536.0f);
    const int n = static_cast<int>(std::ceil(r));
    for (int i = 0; i < n; ++i) {
      const float d = r - (static_cast<float>(i) + 0.5f);
      // Row i is measured at its pixel centre. The max matters for tiny radii: r = 0.2 gives d =
      // -0.3 and 0.04 - 0.09, which is negative, so the root is taken of 0 and the inset is r.
      const float inset = r - std::sqrt(std::max(r * r - d * d, 0.0f));
      FillRect(x + inset, y + static_cast<float>(i), w - 2.0f * inset, 1.0f, colour);
      FillRect(x + inset, y + h - static_cast<float>(i) - 1.0f, w - 2.0f * inset, 1.0f, colour);
    }
    // With no radius this is the whole shape; when the rows already fill the height, as with
    // radius 2 on height 4, the band has height 0 and FillRect drops it.
    FillRect(x, y + static_cast<float>(n), w, h - 2.0f * static_cast<float>(n), colour);
  }

  void FillTriangle(float x, float y, float w, float h, int direction, uint32_t colour) {
    // Stops zero, negative and NaN widths before the division by w.
    if (!(w > 0.0f)) return;
    const int n = static_cast<int>(std::ceil(std::min(w, 65536.0f)));
    for (int k = 0; k < n; ++k) {
      const float kf = static_cast<float>(k);
      // A fractional width can make the last column negative: w = 0.3 gives one column of (1 - 0.5
      // / 0.3) * h, which FillRect skips.
      const float height = (1.0f - (kf + 0.5f) / w) * h;
      const float top = y + (h - height) * 0.5f;
      const float cx = direction > 0 ? x + kf : x + w - kf - 1.0f;
      FillRect(cx, top, 1.0f, height, colour);
    }
  }

  std::vector<Rect> rects;

 private:
  float sw_, sh_;
};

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
        // The range straddles 2^23 = 8388608. Just above it, adding 0.5 to an odd value is a tie
        // that rounds to the even neighbour: 8388609 becomes 8388610.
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
    // The upper bound is excluded: Between(-20, 400) ends at 399.
    return lo + static_cast<int>(Pick(static_cast<uint32_t>(hi - lo)));
  }
  float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }

  std::mt19937 rng_;
};

std::vector<Rect> Drawn() {
  std::vector<Rect> out;
  for (const vicehook::DrawCall& d : vicehook::Draws()) {
    if (d.kind == vicehook::DrawKind::kRect) {
      out.push_back(Rect{Bits(d.x), Bits(d.y), Bits(d.w), Bits(d.h), d.color});
    }
  }
  return out;
}

class PrimitivesReferenceTest : public carvox_test::CardFixture {};

TEST_F(PrimitivesReferenceTest, ShapesSendBitIdenticalRectsToTheReference) {
  enum Shape { kRect, kRoundRect, kTriangle };
  struct Case {
    const char* name;
    Shape shape;
  } cases[] = {{"FillRect", kRect}, {"FillRoundRect", kRoundRect}, {"FillTriangle", kTriangle}};
  constexpr int kShapesPerCase = 20000;
  for (const Case& c : cases) {
    // A fixed seed per shape repeats the run and keeps one shape's draws from shifting another's.
    Inputs in(0xca4d0000u + static_cast<uint32_t>(c.shape));
    size_t rects_compared = 0;
    for (int i = 0; i < kShapesPerCase; ++i) {
      SetWindow(in.Window(), in.Window());
      Reference ref(card_window.w, card_window.h);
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
          FillRect(x, y, w, h, colour);
          ref.FillRect(x, y, w, h, colour);
          break;
        case kRoundRect:
          extra = in.Size();
          FillRoundRect(x, y, w, h, extra, colour);
          ref.FillRoundRect(x, y, w, h, extra, colour);
          break;
        case kTriangle:
          direction = in.Direction();
          FillTriangle(x, y, w, h, direction, colour);
          ref.FillTriangle(x, y, w, h, direction, colour);
          break;
      }
      // A dropped call would leave the record short, and the comparison below would then blame the
      // arithmetic.
      ASSERT_EQ(vicehook::DroppedDraws(), 0u) << c.name;
      ASSERT_EQ(Drawn(), ref.rects)
          << c.name << " x=" << x << " y=" << y << " w=" << w << " h=" << h << " r=" << extra
          << " dir=" << direction << " window " << card_window.w << "x" << card_window.h;
      rects_compared += ref.rects.size();
    }
    // The inputs must reach the drawing path often, or the comparison proves little.
    EXPECT_GT(rects_compared, static_cast<size_t>(kShapesPerCase) / 8) << c.name;
  }
}

}  // namespace
}  // namespace carvox
