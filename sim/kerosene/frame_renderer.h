// The frame renderer: rasterises the hook's recorded draw calls of one frame over a plain
// road-and-sky picture into the game window's pixels, for screenshots. Main thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hook/vicehook_control.h"
#include "kerosene/png_files.h"

namespace kerosene {

class FrameRenderer {
 public:
  FrameRenderer();
  FrameRenderer(const FrameRenderer&) = delete;
  FrameRenderer& operator=(const FrameRenderer&) = delete;
  ~FrameRenderer();

  // Without a font the text calls are drawn as nothing, and error says why.
  bool LoadFont(const std::string& path, std::string* error);

  // Positions are fractions of the window: x and widths of width, y, heights and text
  // sizes of height. Colours 0xRRGGBBAA, blended over what is below.
  void Render(int width, int height, const std::vector<vicehook::DrawCall>& draws);
  const RgbaImage& Picture() const { return canvas_; }

  // Decodes the image file for later frames (again, if it was read before); false when it
  // is no picture this renderer can draw. What the hook's createTexture asks.
  bool LoadTexture(const std::string& path);

 private:
  void Background();
  void Rect(const vicehook::DrawCall& call);
  void Image(const vicehook::DrawCall& call);
  void Text(const vicehook::DrawCall& call);
  void Blend(int x, int y, uint32_t rgb, double alpha);
  const RgbaImage* TextureImage(int texture);

  RgbaImage canvas_;
  void* library_ = nullptr;  // FT_Library
  void* face_ = nullptr;     // FT_Face
  std::map<std::string, RgbaImage> textures_;
};

}  // namespace kerosene
