// Rectangles snapped to whole pixels, round shapes and triangles built from one-pixel rows
// and columns, images and labels, all placed as fractions of the game window. Game thread.
#include "card/primitives.h"

#include <algorithm>
#include <cmath>

#include "platform/game_hook.h"

namespace carvox {

namespace {

// Bounds the row and column counts so that a nonsensical size can neither overflow the
// conversion to int nor flood the hook; no card shape comes near it.
constexpr float kMaxExtent = 65536.0f;

}  // namespace

float RoundPx(float v) {
  return std::floor(v + 0.5f);
}

uint32_t CardColour(const Canvas& canvas, uint32_t rgb, float opacity) {
  float a = canvas.alpha * opacity * 255.0f + 0.5f;
  // The floor is 1, not 0: a card near the end of its fade still draws every shape.
  a = std::clamp(a, 1.0f, 255.0f);
  return ((rgb & 0xffffffu) << 8) | static_cast<uint32_t>(a);
}

namespace {

// Both edges are snapped rather than the size, so shapes sharing an edge neither gap nor
// overlap on screen.
void SnapAndDraw(Canvas window, float x, float y, float w, float h, uint32_t colour) {
  const float left = RoundPx(x);
  const float top = RoundPx(y);
  const float right = RoundPx(x + w);
  const float bottom = RoundPx(y + h);
  // Written as "not less" so that a NaN edge draws nothing as well.
  if (!(left < right) || !(top < bottom)) return;
  drawRect(left / window.w, top / window.h, (right - left) / window.w, (bottom - top) / window.h,
           colour);
}

}  // namespace

// Each shape copies the canvas once: drawRect is a call into another module, after which the
// compiler must assume the canvas changed and would load it again for every row.
void FillRect(const Canvas& canvas, float x, float y, float w, float h, uint32_t colour) {
  SnapAndDraw(canvas, x, y, w, h, colour);
}

void FillRoundRect(const Canvas& canvas, float x, float y, float w, float h, float radius,
                   uint32_t colour) {
  float r = std::min({w / 2.0f, radius, h / 2.0f});
  // A negative radius would make the middle band grow past the box; treat it as square.
  if (!(r > 0.0f)) r = 0.0f;
  r = std::min(r, kMaxExtent);
  const Canvas window = canvas;
  const int n = static_cast<int>(std::ceil(r));
  for (int i = 0; i < n; ++i) {
    const float d = r - (static_cast<float>(i) + 0.5f);
    const float inset = r - std::sqrt(std::max(r * r - d * d, 0.0f));
    const float left = x + inset;
    const float width = w - 2.0f * inset;
    SnapAndDraw(window, left, y + static_cast<float>(i), width, 1.0f, colour);
    SnapAndDraw(window, left, y + h - static_cast<float>(i) - 1.0f, width, 1.0f, colour);
  }
  SnapAndDraw(window, x, y + static_cast<float>(n), w, h - 2.0f * static_cast<float>(n), colour);
}

void FillTriangle(const Canvas& canvas, float x, float y, float w, float h, int direction,
                  uint32_t colour) {
  if (!(w > 0.0f)) return;
  const Canvas window = canvas;
  const int n = static_cast<int>(std::ceil(std::min(w, kMaxExtent)));
  for (int k = 0; k < n; ++k) {
    const float kf = static_cast<float>(k);
    const float height = (1.0f - (kf + 0.5f) / w) * h;
    const float top = y + (h - height) * 0.5f;
    const float cx = direction > 0 ? x + kf : x + w - kf - 1.0f;
    SnapAndDraw(window, cx, top, 1.0f, height, colour);
  }
}

void DrawTexture(const Canvas& canvas, int texture, float x, float y, float w, float h,
                 float opacity) {
  // The size is rounded by itself here: an image is one call, with no neighbour to meet.
  drawImage(texture, RoundPx(x) / canvas.w, RoundPx(y) / canvas.h, RoundPx(w) / canvas.w,
            RoundPx(h) / canvas.h, canvas.alpha * opacity);
}

void DrawLabel(const Canvas& canvas, const char* text, float x, float y, float size,
               uint32_t colour, int align) {
  drawText(text, x / canvas.w, y / canvas.h, size / canvas.h, colour, align);
}

}  // namespace carvox
