// The frame renderer: rasterises the hook's recorded draw calls of one frame over a plain
// road-and-sky picture into the game window's pixels, for screenshots. Main thread.
#include "kerosene/frame_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/game_natives.h"

namespace kerosene {
namespace {

// Clamped first: a huge but finite coordinate from a faulty addon must not overflow the int.
int Px(double v) {
  // Halves round towards positive infinity: 2.5 gives 3 and -0.5 gives 0. Two boxes that share an
  // edge coordinate therefore get the same pixel there, with no gap or overlap. The clamp does not
  // remove a NaN, so callers drop those first, as Render and Scene do through Finite.
  return static_cast<int>(std::floor(std::clamp(v, -1.0e7, 1.0e7) + 0.5));
}

// Covers the geometry only; an image's alpha is checked separately in Image.
bool Finite(const vicehook::DrawCall& call) {
  return std::isfinite(call.x) && std::isfinite(call.y) && std::isfinite(call.w) &&
         std::isfinite(call.h);
}

}  // namespace

FrameRenderer::FrameRenderer() = default;
FrameRenderer::~FrameRenderer() = default;

bool FrameRenderer::LoadFont(const std::string& path, std::string* error) {
  return text_.Open(path, error);
}

// The on-demand value is tested first, so it wins even if RadioIsOff would also accept it.
std::string RadioDisplay(uint32_t radio) {
  if (radio == carvox::platform::kRadioOnDemand) return "ON DEMAND";
  if (carvox::platform::RadioIsOff(radio)) return "RADIO OFF";
  return "STATION " + std::to_string(radio);
}

// Paints back to front: background, the game's own state, then the addon's calls in their order. A
// call with a non-finite coordinate is skipped and gets no box, so an index into boxes_ can lag
// behind the index into draws.
void FrameRenderer::Render(int width, int height, const std::vector<vicehook::DrawCall>& draws,
                           const GameView& view) {
  // At least one pixel each way: Label divides by the canvas size, and Background needs a pixel to
  // address.
  canvas_.width = std::max(1, width);
  canvas_.height = std::max(1, height);
  canvas_.pixels.assign(static_cast<size_t>(canvas_.width) * canvas_.height * 4, 255);
  Background();
  // Must precede the addon's calls. It measures the box they will cover and keeps the game's
  // drawings out of it.
  Scene(view, draws);
  boxes_.clear();
  const double W = canvas_.width, H = canvas_.height;
  for (const vicehook::DrawCall& call : draws) {
    if (!Finite(call)) continue;
    DrawnBox box;
    box.kind = call.kind;
    if (call.kind == vicehook::DrawKind::kText) {
      box.text = call.text;
      // Fills in the box only if some ink lands in the picture; otherwise it stays all zero and
      // Empty() holds.
      Text(call, &box);
    } else {
      // The same clipping and rounding as Rect and Image use, so the box matches the pixels. A
      // call wholly to the right, say from 1200 in a picture 1000 wide, gives x0 1200 and x1 1000,
      // which Empty() reports. An image whose file can't be drawn still gets its box.
      box.x0 = std::max(0, Px(call.x * W));
      box.y0 = std::max(0, Px(call.y * H));
      box.x1 = std::min(canvas_.width, Px((call.x + call.w) * W));
      box.y1 = std::min(canvas_.height, Px((call.y + call.h) * H));
      call.kind == vicehook::DrawKind::kRect ? Rect(call) : Image(call);
    }
    boxes_.push_back(std::move(box));
  }
}

// Reads card_ and not exclude_, because Scene has already cleared exclude_ by the time a caller
// asks. The box includes Scene's two-pixel margin, clipped to the picture.
DrawnBox FrameRenderer::CardBox() const {
  DrawnBox card;
  card.kind = vicehook::DrawKind::kRect;
  if (!card_) return card;
  card.x0 = std::max(0, ex0_);
  card.y0 = std::max(0, ey0_);
  card.x1 = std::min(canvas_.width, ex1_);
  card.y1 = std::min(canvas_.height, ey1_);
  return card;
}

std::string FrameRenderer::BoxesText() const {
  auto line = [](const char* kind, const DrawnBox& box) {
    return std::string(kind) + " " + std::to_string(box.x0) + " " + std::to_string(box.y0) + " " +
           std::to_string(box.x1) + " " + std::to_string(box.y1);
  };
  // The card's line comes first even when nothing was drawn; it then reads "card 0 0 0 0".
  std::string out = line("card", CardBox()) + "\n";
  for (const DrawnBox& box : boxes_) {
    switch (box.kind) {
      case vicehook::DrawKind::kRect:
        out += line("rect", box) + "\n";
        break;
      case vicehook::DrawKind::kImage:
        out += line("image", box) + "\n";
        break;
      case vicehook::DrawKind::kText: {
        std::string quoted;
        for (char c : box.text) {
          // Backslashes are escaped along with quotes, so a text ending in a backslash can't be
          // mistaken for one with an escaped closing quote.
          if (c == '"' || c == '\\') quoted += '\\';
          quoted += c;
        }
        out += line("text", box) + " \"" + quoted + "\"\n";
        break;
      }
    }
  }
  return out;
}

void FrameRenderer::Background() {
  const int w = canvas_.width, h = canvas_.height;
  // 594 for a height of 1080. For a height of 1 it is 0, and then the sky branch, which divides by
  // it, is not entered.
  const int horizon = h * 11 / 20;
  for (int y = 0; y < h; ++y) {
    double r, g, b;
    if (y < horizon) {
      double t = static_cast<double>(y) / horizon;  // evening sky, deep blue to warm haze
      r = 40 + 200 * t;
      g = 70 + 110 * t;
      b = 140 + 30 * t;
    } else {
      double t = static_cast<double>(y - horizon) / std::max(1, h - horizon);
      r = g = b = 70 - 35 * t;
    }
    for (int x = 0; x < w; ++x) {
      // Rows from the top, four bytes a pixel. The cast comes before the multiplication so that
      // the offset is computed in size_t, not int.
      uint8_t* p = &canvas_.pixels[(static_cast<size_t>(y) * w + x) * 4];
      double rr = r, gg = g, bb = b;
      if (y >= horizon) {
        // The road narrows towards the horizon; a dashed centre line runs down it.
        double t = static_cast<double>(y - horizon) / std::max(1, h - horizon);
        // Half the road's width: 4% of the picture at the horizon, growing to nearly 50% at the
        // bottom, so the road fills almost the whole last row.
        double half = w * (0.04 + 0.46 * t);
        double from_centre = std::fabs(x - w / 2.0);
        if (from_centre > half) {
          rr = 45 + 20 * t;
          gg = 80 + 30 * t;
          bb = 40;
        } else if (from_centre < 2 + 6 * t && static_cast<int>(t * 14) % 2 == 0) {
          rr = gg = 225;
          bb = 150;
        }
      }
      p[0] = static_cast<uint8_t>(rr);
      p[1] = static_cast<uint8_t>(gg);
      p[2] = static_cast<uint8_t>(bb);
      p[3] = 255;
    }
  }
}

void FrameRenderer::Scene(const GameView& view, const std::vector<vicehook::DrawCall>& draws) {
  // The card's box: everything the addon drew this frame.
  const double W = canvas_.width, H = canvas_.height;
  // Starts inside out, so that with no usable call x1 stays below x0 and no card is found.
  double x0 = W, y0 = H, x1 = 0, y1 = 0;
  for (const vicehook::DrawCall& call : draws) {
    if (!Finite(call)) continue;
    // A text claims 1.3 times its size in height: size 0.02 in a picture 1000 high reserves 26
    // pixels.
    const double h = call.kind == vicehook::DrawKind::kText ? call.h * 1.3 : call.h;
    double left = call.x * W, top = call.y * H, right = (call.x + call.w) * W;
    if (call.kind == vicehook::DrawKind::kText) {
      // Text has no width in its call; take a generous one on the side it grows to.
      // Per character: a Latin letter is narrower than an em, CJK and emoji about an em.
      double ems = 0.0;
      // NextCodePoint moves p on, which is why the loop has no step of its own. Code points below
      // 0x800 count 0.6 em and the rest 1.2, so "AB" at 20 pixels reserves 24.
      for (const char* p = call.text; *p != '\0';) ems += NextCodePoint(p) < 0x800 ? 0.6 : 1.2;
      const double reach = call.h * H * ems;
      right = call.align == 2 ? left : left + reach;
      left = call.align == 2 ? left - reach : left;
    }
    x0 = std::min(x0, left);
    y0 = std::min(y0, top);
    x1 = std::max(x1, right);
    y1 = std::max(y1, top + h * H);
  }
  exclude_ = x1 > x0 && y1 > y0;
  // Kept after exclude_ is cleared below, for CardBox.
  card_ = exclude_;
  // Two pixels of margin on each side: a card from 100.4 to 300.6 is left alone from 98 up to, but
  // not including, 303.
  ex0_ = Px(x0) - 2, ey0_ = Px(y0) - 2, ex1_ = Px(x1) + 2, ey1_ = Px(y1) + 2;
  // The game's drawings are laid out for a picture 1080 high; at 720 the scale is 2/3 and the
  // car's 430 becomes about 287.
  const double scale = H / 1080.0;
  if (view.player_present && view.in_vehicle) Car(scale);
  if (view.player_present && !view.in_vehicle) Walker(scale);
  // Must run before MediaPanel, which reads the place this one took from panel_.
  Panel(view, scale);
  if (view.desktop) MediaPanel(view, scale);
  // Blend would otherwise go on refusing pixels in the card's box, and the addon's own calls would
  // vanish.
  exclude_ = false;
}

// Colour is 0xRRGGBBAA: the shift leaves the RGB, the low byte is the opacity. Both edges are
// rounded, so a strip 1.0 high covers one row wherever it starts; Walker's head and the play
// triangle are stacked from such strips without gaps or rows blended twice.
void FrameRenderer::Fill(double x, double y, double w, double h, uint32_t rgba) {
  const int left = std::max(0, Px(x)), right = std::min(canvas_.width, Px(x + w));
  const int top = std::max(0, Px(y)), bottom = std::min(canvas_.height, Px(y + h));
  for (int py = top; py < bottom; ++py) {
    for (int px = left; px < right; ++px) Blend(px, py, rgba >> 8, (rgba & 0xff) / 255.0);
  }
}

void FrameRenderer::Label(const std::string& text, double x, double y, double size, uint32_t rgba) {
  // Zeroed, so align is 0 and x is the left edge. The label takes the same path as the addon's
  // text, with pixels turned into fractions that Text multiplies back, but it passes no box and so
  // never shows up in boxes_.
  vicehook::DrawCall call{};
  call.kind = vicehook::DrawKind::kText;
  call.x = static_cast<float>(x / canvas_.width);
  call.y = static_cast<float>(y / canvas_.height);
  call.h = static_cast<float>(size / canvas_.height);
  call.color = rgba;
  // Cuts a text longer than the call's buffer and always terminates it.
  std::snprintf(call.text, sizeof call.text, "%s", text.c_str());
  Text(call);
}

// The player's car from behind, on the road near the bottom of the picture.
void FrameRenderer::Car(double s) {
  // Parts are painted back to front, so the order of the fills matters: the body hides the top of
  // the wheels and the foot of the cabin. At 1920 by 1080 the body spans 745 to 1175 across and
  // 890 to 1040 down.
  const double W = canvas_.width, H = canvas_.height;
  const double w = 430 * s, h = 150 * s;
  const double x = W / 2 - w / 2, y = H - 40 * s - h;
  Fill(x + 30 * s, y + h - 8 * s, 70 * s, 40 * s, 0x161616ff);  // wheels
  Fill(x + w - 100 * s, y + h - 8 * s, 70 * s, 40 * s, 0x161616ff);
  Fill(x + 70 * s, y - 85 * s, w - 140 * s, 90 * s, 0x7d1a1fff);  // cabin
  Fill(x + 90 * s, y - 72 * s, w - 180 * s, 68 * s, 0x30404eff);  // rear window
  Fill(x, y, w, h, 0xa3242bff);                                   // body
  Fill(x + 18 * s, y + 28 * s, 80 * s, 32 * s, 0xff5a3cff);       // tail lights
  Fill(x + w - 98 * s, y + 28 * s, 80 * s, 32 * s, 0xff5a3cff);
  Fill(x + w / 2 - 60 * s, y + 70 * s, 120 * s, 34 * s, 0xe8e4d0ff);  // number plate
  Fill(x - 6 * s, y + h - 30 * s, w + 12 * s, 26 * s, 0x2a2a2aff);    // bumper
}

// The player on foot, standing at the roadside.
void FrameRenderer::Walker(double s) {
  const double W = canvas_.width, H = canvas_.height;
  const double x = W * 0.30, feet = H - 120 * s;
  Fill(x - 20 * s, feet - 120 * s, 14 * s, 120 * s, 0x2b3a55ff);  // legs
  Fill(x + 6 * s, feet - 120 * s, 14 * s, 120 * s, 0x2b3a55ff);
  Fill(x - 28 * s, feet - 250 * s, 56 * s, 135 * s, 0xd9a13bff);  // jacket
  Fill(x - 40 * s, feet - 240 * s, 12 * s, 100 * s, 0xd9a13bff);  // arms
  Fill(x + 28 * s, feet - 240 * s, 12 * s, 100 * s, 0xd9a13bff);
  const double r = 24 * s, cx = x, cy = feet - 282 * s;  // head
  // A disc built from strips one pixel high, each as wide as the circle's chord at that height.
  // The max keeps a rounding error at the rim from reaching sqrt as a negative number.
  for (double dy = -r; dy < r; dy += 1.0) {
    const double half = std::sqrt(std::max(0.0, r * r - dy * dy));
    Fill(cx - half, cy + dy, 2 * half, 1.0, 0xc68b67ff);
  }
}

// The game's own display: what the radio reads in a car, or where the player is, and a
// badge while the addon blocks the game's input. In a bottom corner, or a top one when the
// card sits there.
void FrameRenderer::Panel(const GameView& view, double s) {
  const double W = canvas_.width, H = canvas_.height;
  const double w = 330 * s, h = view.input_blocked ? 150 * s : 104 * s, m = 28 * s;
  const double corners[4][2] = {{m, H - m - h}, {W - m - w, H - m - h}, {m, m}, {W - m - w, m}};
  // The bottom left corner is also the fallback when the card overlaps all four. The panel is then
  // still placed there, and Blend leaves out the part under the card.
  double x = corners[0][0], y = corners[0][1];
  for (const auto& corner : corners) {
    // Strict comparisons: boxes that only touch do not overlap.
    const bool overlaps = exclude_ && corner[0] < ex1_ && corner[0] + w > ex0_ &&
                          corner[1] < ey1_ && corner[1] + h > ey0_;
    if (!overlaps) {
      x = corner[0];
      y = corner[1];
      break;
    }
  }
  std::string label, value;
  uint32_t value_colour = 0x7df0c8ff;
  if (!view.player_present) {
    label = "GAME";
    value = "NO PLAYER";
    value_colour = 0xb0b0b0ff;
  } else if (!view.in_vehicle) {
    label = "PLAYER";
    value = "ON FOOT";
    value_colour = 0xf2c14eff;
  } else {
    label = "CAR RADIO";
    value = RadioDisplay(view.radio);
  }
  // Remembered for MediaPanel, which has to keep clear of it.
  panel_[0] = x, panel_[1] = y, panel_[2] = x + w, panel_[3] = y + h;
  Fill(x, y, w, h, 0x101418d8);
  Fill(x, y, 6 * s, h, value_colour);
  Label(label, x + 22 * s, y + 12 * s, 20 * s, 0x9aa4aeff);
  Label(value, x + 22 * s, y + 40 * s, 44 * s, value_colour);
  if (view.input_blocked) {
    Fill(x + 22 * s, y + 104 * s, w - 44 * s, 32 * s, 0xc0392bff);
    Label("GAME INPUT BLOCKED", x + 34 * s, y + 108 * s, 22 * s, 0xffffffff);
  }
}

namespace {

// At most max code points of a UTF-8 text, with "..." where it was cut.
std::string Shortened(const std::string& text, size_t max) {
  size_t points = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Skips UTF-8 continuation bytes, so only the first byte of each code point counts and the cut
    // can't split a character. "abcde" with max 3 becomes "abc..."; the dots come on top of max.
    if ((static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) continue;
    if (++points > max) return text.substr(0, i) + "...";
  }
  return text;
}

}  // namespace

// The desktop's side: a small panel of its media apps, each with its state, its app id and
// its title, as a desktop's media flyout shows them. In a corner that neither the card nor
// the game's display takes (top left unless one of them is there).
void FrameRenderer::MediaPanel(const GameView& view, double s) {
  constexpr size_t kRows = 4;
  const double W = canvas_.width, H = canvas_.height;
  const size_t rows = std::min(view.media.size(), kRows);
  const bool more = view.media.size() > kRows;
  const double w = 440 * s, row = 60 * s, m = 28 * s;
  // At least one row's height, for the "no media app open" line. Six apps at scale 1 show four
  // rows and the "more" line: 44 + 240 + 28 + 8 = 320.
  const double h = 44 * s + std::max<size_t>(rows, 1) * row + (more ? 28 * s : 0) + 8 * s;
  const double corners[4][2] = {{m, m}, {W - m - w, m}, {W - m - w, H - m - h}, {m, H - m - h}};
  // Needs panel_ from this frame's Panel call. Unlike Panel, which falls back to a corner, this
  // panel is left out when no corner is free.
  auto free = [&](double x, double y) {
    const bool card = exclude_ && x < ex1_ && x + w > ex0_ && y < ey1_ && y + h > ey0_;
    const bool display = x < panel_[2] && x + w > panel_[0] && y < panel_[3] && y + h > panel_[1];
    return !card && !display;
  };
  const double* corner = nullptr;
  for (const auto& c : corners) {
    if (free(c[0], c[1])) {
      corner = c;
      break;
    }
  }
  if (corner == nullptr) return;  // a picture too small for both sides
  const double x = corner[0], y = corner[1];
  Fill(x, y, w, h, 0x1c1f26e0);
  Fill(x, y, w, 4 * s, 0x5b8defff);
  Label("DESKTOP MEDIA", x + 18 * s, y + 14 * s, 18 * s, 0x9aa4aeff);
  if (view.media.empty()) {
    Label("no media app open", x + 18 * s, y + 50 * s, 22 * s, 0xb0b0b0ff);
    return;
  }
  for (size_t i = 0; i < rows; ++i) {
    const MediaAppView& app = view.media[i];
    const double ry = y + 44 * s + static_cast<double>(i) * row;
    const bool playing = app.state == MediaAppView::State::kPlaying;
    const uint32_t word_colour = playing                                     ? 0x7df0c8ff
                                 : app.state == MediaAppView::State::kPaused ? 0xf2c14eff
                                                                             : 0xb0b0b0ff;
    if (playing) Fill(x + 6 * s, ry, w - 12 * s, row - 6 * s, 0x2a4a40a0);
    PlayState(app.state, x + 18 * s, ry + 10 * s, 30 * s);
    const char* word = playing                                     ? "PLAYING"
                       : app.state == MediaAppView::State::kPaused ? "PAUSED"
                                                                   : "STOPPED";
    Label(word, x + 62 * s, ry + 4 * s, 18 * s, word_colour);
    Label(Shortened(app.app, 22), x + 160 * s, ry + 4 * s, 18 * s, 0x9aa4aeff);
    Label(Shortened(app.title.empty() ? "(no title)" : app.title, 30), x + 62 * s, ry + 26 * s,
          24 * s, 0xf0f0f0ff);
  }
  if (more) {
    Label("and " + std::to_string(view.media.size() - kRows) + " more", x + 62 * s,
          y + 44 * s + rows * row, 18 * s, 0x9aa4aeff);
  }
}

// A play triangle, pause bars or a stop square in a box of the given size.
void FrameRenderer::PlayState(MediaAppView::State state, double x, double y, double size) {
  switch (state) {
    case MediaAppView::State::kPlaying:
      for (double dy = 0; dy < size; dy += 1.0) {
        // The strip's length follows its distance from the middle row, measured at the strip's
        // centre. With size 30 the first strip reaches 1 and the middle ones 29, before the 0.85
        // that narrows the triangle.
        const double reach = size * (1.0 - std::fabs(dy + 0.5 - size / 2) / (size / 2));
        Fill(x + size * 0.1, y + dy, reach * 0.85, 1.0, 0x7df0c8ff);
      }
      break;
    case MediaAppView::State::kPaused:
      Fill(x + size * 0.15, y, size * 0.25, size, 0xf2c14eff);
      Fill(x + size * 0.6, y, size * 0.25, size, 0xf2c14eff);
      break;
    case MediaAppView::State::kStopped:
      Fill(x + size * 0.1, y + size * 0.1, size * 0.8, size * 0.8, 0xb0b0b0ff);
      break;
  }
}

// Everything painted after Background goes through here, so this is the one place that enforces
// the picture's bounds and the card's exclusion. Only the low 24 bits of rgb count.
void FrameRenderer::Blend(int x, int y, uint32_t rgb, double alpha) {
  if (x < 0 || y < 0 || x >= canvas_.width || y >= canvas_.height || alpha <= 0.0) return;
  if (exclude_ && x >= ex0_ && x < ex1_ && y >= ey0_ && y < ey1_) return;
  alpha = std::min(alpha, 1.0);
  uint8_t* p = &canvas_.pixels[(static_cast<size_t>(y) * canvas_.width + x) * 4];
  const double src[3] = {static_cast<double>((rgb >> 16) & 0xff),
                         static_cast<double>((rgb >> 8) & 0xff), static_cast<double>(rgb & 0xff)};
  for (int i = 0; i < 3; ++i) {
    // Rounded, not truncated: 255 at half opacity over 100 gives 178. The canvas's own alpha byte
    // is not touched and stays 255.
    p[i] = static_cast<uint8_t>(std::lround(src[i] * alpha + p[i] * (1.0 - alpha)));
  }
}

void FrameRenderer::Rect(const vicehook::DrawCall& call) {
  const double W = canvas_.width, H = canvas_.height;
  // Clipped before the loops, so an enormous rectangle costs no more than the picture's pixels. A
  // negative width or height leaves the loops empty.
  int left = std::max(0, Px(call.x * W));
  int top = std::max(0, Px(call.y * H));
  int right = std::min(canvas_.width, Px((call.x + call.w) * W));
  int bottom = std::min(canvas_.height, Px((call.y + call.h) * H));
  uint32_t rgb = call.color >> 8;
  double alpha = (call.color & 0xff) / 255.0;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) Blend(x, y, rgb, alpha);
  }
}

bool FrameRenderer::LoadTexture(const std::string& path) {
  // Decoded to check, then dropped: a screenshot decodes what it draws, so a soak that never
  // takes one holds no pictures. A file made anew under an old name is read afresh.
  RgbaImage image;
  // Drops the copy decoded for an earlier picture, so that TextureImage reads the file again.
  textures_.erase(path);
  return ReadPng(path, &image) && image.width > 0 && image.height > 0;
}

// Decodes at first use and keeps the result by path, so textures with the same path share one
// picture. The pointer refers into textures_ and holds until LoadTexture erases that path; adding
// other entries doesn't move it.
const RgbaImage* FrameRenderer::TextureImage(int texture) {
  const std::string* path = vicehook::TexturePath(texture);
  if (path == nullptr) return nullptr;
  auto found = textures_.find(*path);
  // An entry without width records a file that failed to decode, which saves reading it again on
  // each draw.
  if (found != textures_.end()) return found->second.width > 0 ? &found->second : nullptr;
  RgbaImage image;
  ReadPng(*path, &image);  // a file that is no PNG stays an empty entry and draws nothing
  RgbaImage& stored = textures_[*path] = std::move(image);
  return stored.width > 0 ? &stored : nullptr;
}

void FrameRenderer::Image(const vicehook::DrawCall& call) {
  const RgbaImage* image = TextureImage(call.texture);
  if (image == nullptr || !std::isfinite(call.alpha)) return;
  const double W = canvas_.width, H = canvas_.height;
  const double x0 = call.x * W, y0 = call.y * H, w = call.w * W, h = call.h * H;
  // Also keeps zero and negative sizes out of the divisions below.
  if (w < 0.5 || h < 0.5) return;
  int left = std::max(0, Px(x0)), right = std::min(canvas_.width, Px(x0 + w));
  int top = std::max(0, Px(y0)), bottom = std::min(canvas_.height, Px(y0 + h));
  const double opacity = std::clamp(static_cast<double>(call.alpha), 0.0, 1.0);
  for (int y = top; y < bottom; ++y) {
    // Sampled at the pixel's centre, bilinear, so scaled covers keep their edges soft.
    double v = std::clamp((y + 0.5 - y0) / h * image->height - 0.5, 0.0, image->height - 1.0);
    int v0 = static_cast<int>(v), v1 = std::min(v0 + 1, image->height - 1);
    double fv = v - v0;
    for (int x = left; x < right; ++x) {
      double u = std::clamp((x + 0.5 - x0) / w * image->width - 0.5, 0.0, image->width - 1.0);
      int u0 = static_cast<int>(u), u1 = std::min(u0 + 1, image->width - 1);
      double fu = u - u0;
      double c[4];
      for (int i = 0; i < 4; ++i) {
        auto at = [&](int px, int py) {
          return static_cast<double>(
              image->pixels[(static_cast<size_t>(py) * image->width + px) * 4 + i]);
        };
        c[i] = (at(u0, v0) * (1 - fu) + at(u1, v0) * fu) * (1 - fv) +
               (at(u0, v1) * (1 - fu) + at(u1, v1) * fu) * fv;
      }
      uint32_t rgb = (static_cast<uint32_t>(c[0]) << 16) | (static_cast<uint32_t>(c[1]) << 8) |
                     static_cast<uint32_t>(c[2]);
      // The image's own alpha and the call's multiply: 128 at opacity 0.5 blends at about a
      // quarter.
      Blend(x, y, rgb, c[3] / 255.0 * opacity);
    }
  }
}

void FrameRenderer::Text(const vicehook::DrawCall& call, DrawnBox* ink) {
  const double size = call.h * canvas_.height;
  if (!text_.Ready() || size < 1.0 || size > 1000.0) return;
  // The search is bounded by the array, so a text that fills it without a terminator is still
  // taken whole and not read past its end.
  const char* end = static_cast<const char*>(std::memchr(call.text, '\0', sizeof call.text));
  const std::string text(call.text, end != nullptr ? end : call.text + sizeof call.text);
  // Draws into line_, overwriting the previous text's picture. The loop below takes each pixel's
  // colour from that picture, not from the call, and uses its fourth byte as coverage.
  if (!text_.Draw(text, size, call.color >> 8, &line_)) return;
  // align 2 puts the right edge at x.
  double pen = call.x * canvas_.width;
  if (call.align == 2) pen -= line_.advance;
  const int left = Px(pen) + line_.left, top = Px(call.y * canvas_.height) + line_.top;
  const double alpha = (call.color & 0xff) / 255.0;
  int x0 = canvas_.width, y0 = canvas_.height, x1 = 0, y1 = 0;
  for (int row = 0; row < line_.height; ++row) {
    for (int col = 0; col < line_.width; ++col) {
      const uint8_t* p = &line_.pixels[(static_cast<size_t>(row) * line_.width + col) * 4];
      if (p[3] == 0) continue;
      const int x = left + col, y = top + row;
      const uint32_t rgb = (static_cast<uint32_t>(p[0]) << 16) | (p[1] << 8) | p[2];
      Blend(x, y, rgb, alpha * p[3] / 255.0);
      // Judges coverage alone, without the call's opacity, so a fully transparent text still
      // reports where its ink would be. 64 of 255 is the quarter that counts as ink.
      if (p[3] >= 64 && x >= 0 && y >= 0 && x < canvas_.width && y < canvas_.height) {
        x0 = std::min(x0, x), y0 = std::min(y0, y);
        // One past the pixel, since x1 and y1 are exclusive.
        x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
      }
    }
  }
  // With no ink in the picture x1 is still 0, and the caller's box is left as it was.
  if (ink != nullptr && x1 > x0) ink->x0 = x0, ink->y0 = y0, ink->x1 = x1, ink->y1 = y1;
}

}  // namespace kerosene
