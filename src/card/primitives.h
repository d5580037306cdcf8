// The card's drawing vocabulary: pixel-space shapes, images and text on top of the hook's
// three drawing calls, on a canvas that gives the window and the fade that enters every card
// colour. Game thread.
#pragma once

#include <cstdint>

namespace carvox {

// What one frame of the card draws on: the game window's client size in pixels, which every
// position is a fraction of, and the card's opacity in that frame.
struct Canvas {
  float w, h;
  float alpha;
};

// floor(v + 0.5) in float: halves round upwards.
float RoundPx(float v);

// 0xRRGGBBAA from 0xRRGGBB and an opacity, faded by the canvas's alpha; the alpha never drops
// to 0.
uint32_t CardColour(const Canvas& canvas, uint32_t rgb, float opacity);

// Positions and sizes in pixels of the canvas's window.
void FillRect(const Canvas& canvas, float x, float y, float w, float h, uint32_t colour);
void FillRoundRect(const Canvas& canvas, float x, float y, float w, float h, float radius,
                   uint32_t colour);
// Points right when direction > 0, left otherwise.
void FillTriangle(const Canvas& canvas, float x, float y, float w, float h, int direction,
                  uint32_t colour);
void DrawTexture(const Canvas& canvas, int texture, float x, float y, float w, float h,
                 float opacity);
// align 0: the text starts at x; 2: it ends there.
void DrawLabel(const Canvas& canvas, const char* text, float x, float y, float size,
               uint32_t colour, int align);

}  // namespace carvox
