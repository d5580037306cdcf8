// The frame renderer: rasterises the hook's recorded draw calls of one frame over a plain
// road-and-sky picture into the game window's pixels, for screenshots. Main thread.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "hook/vicehook_control.h"
#include "kerosene/png_files.h"
#include "kerosene/text_raster.h"

namespace kerosene {

// One media app as the desktop shows it: its app id, its current track's title (empty for
// none) and whether it plays.
struct MediaAppView {
  enum class State { kPlaying, kPaused, kStopped };
  std::string app;
  std::string title;
  State state = State::kStopped;
};

// What the game shows of its own state, drawn by kerosene-sim into the picture (never through
// the addon's draw calls, and never inside the card's box) so a screenshot tells its moment.
struct GameView {
  bool player_present = true;
  bool in_vehicle = false;
  uint32_t radio = 0;          // as the game reports it (platform/game_natives.h)
  bool input_blocked = false;  // the addon blocked the game's input in the frame
  // The desktop's side, drawn beside the game's: its media apps as it shows them.
  bool desktop = false;  // whether there is a desktop to show
  std::vector<MediaAppView> media;
};

// Where one of the addon's draw calls landed in the last picture, in pixels (x0, y0
// inclusive, x1, y1 exclusive), clipped to the picture: a rect's or image's box, or the box
// of a text's ink (its pixels at least a quarter covered; empty when none is).
struct DrawnBox {
  vicehook::DrawKind kind = vicehook::DrawKind::kRect;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
};

// The radio display's text for the game's radio value: "ON DEMAND", "RADIO OFF", "STATION 7".
std::string RadioDisplay(uint32_t radio);

class FrameRenderer {
 public:
  FrameRenderer();
  FrameRenderer(const FrameRenderer&) = delete;
  FrameRenderer& operator=(const FrameRenderer&) = delete;
  ~FrameRenderer();

  // Without a font the text calls are drawn as nothing, and error says why. On Linux path
  // is the font file; the Windows build draws with GDI's fonts by their family names.
  bool LoadFont(const std::string& path, std::string* error);
  const TextRaster& Fonts() const { return text_; }

  // Positions are fractions of the window: x and widths of width, y, heights and text
  // sizes of height. Colours 0xRRGGBBAA, blended over what is below.
  void Render(int width, int height, const std::vector<vicehook::DrawCall>& draws,
              const GameView& view);
  const RgbaImage& Picture() const { return canvas_; }
  // The last picture's draw calls in order, and the card's box (all of them together).
  const std::vector<DrawnBox>& Boxes() const { return boxes_; }
  DrawnBox CardBox() const;
  // Boxes and CardBox as lines of text: "card|rect|image|text X0 Y0 X1 Y1", a text's line
  // followed by its text in quotes. What the Windows check compares between the builds.
  std::string BoxesText() const;

  // Whether the image file is a picture this renderer can draw (read afresh at the next
  // screenshot that draws it). What the hook's createTexture asks.
  bool LoadTexture(const std::string& path);

 private:
  void Background();
  void Scene(const GameView& view, const std::vector<vicehook::DrawCall>& draws);
  void Car(double scale);
  void Walker(double scale);
  void Panel(const GameView& view, double scale);
  void MediaPanel(const GameView& view, double scale);
  void PlayState(MediaAppView::State state, double x, double y, double size);
  void Fill(double x, double y, double w, double h, uint32_t rgba);
  void Label(const std::string& text, double x, double y, double size, uint32_t rgba);
  void Rect(const vicehook::DrawCall& call);
  void Image(const vicehook::DrawCall& call);
  void Text(const vicehook::DrawCall& call, DrawnBox* ink = nullptr);
  void Blend(int x, int y, uint32_t rgb, double alpha);
  const RgbaImage* TextureImage(int texture);

  RgbaImage canvas_;
  // While the game's own state is drawn: the card's box in pixels, left alone.
  bool exclude_ = false;
  bool card_ = false;  // whether the last picture has a card box
  int ex0_ = 0, ey0_ = 0, ex1_ = 0, ey1_ = 0;
  double panel_[4] = {0, 0, 0, 0};  // the game's display: x0, y0, x1, y1
  TextRaster text_;
  TextPicture line_;  // reused from text to text
  std::vector<DrawnBox> boxes_;
  std::map<std::string, RgbaImage> textures_;
};

}  // namespace kerosene
