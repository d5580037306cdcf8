// The card's drawing vocabulary: pixel-space shapes, images and text on top of the hook's
// three drawing calls, and the fade that enters every card colour. Game thread.
#pragma once

#include <cstdint>

namespace carvox {

// The card's opacity in the current frame; 1.0 at load, kept between frames.
extern float card_alpha;

// The game window's client size in pixels, which every position is a fraction of; the card
// sets it from its input at the start of each frame it draws.
struct CardWindow {
  float w, h;
};
extern CardWindow card_window;

// floor(v + 0.5) in float: halves round upwards.
float RoundPx(float v);

// 0xRRGGBBAA from 0xRRGGBB and an opacity, faded by card_alpha; the alpha never drops to 0.
uint32_t CardColour(uint32_t rgb, float opacity);

// Positions and sizes in pixels of the game window.
void FillRect(float x, float y, float w, float h, uint32_t colour);
void FillRoundRect(float x, float y, float w, float h, float radius, uint32_t colour);
// Points right when direction > 0, left otherwise.
void FillTriangle(float x, float y, float w, float h, int direction, uint32_t colour);
void DrawTexture(int texture, float x, float y, float w, float h, float opacity);
// align 0: the text starts at x; 2: it ends there.
void DrawLabel(const char* text, float x, float y, float size, uint32_t colour, int align);

}  // namespace carvox
