// The Linux text raster: FreeType, with Debian's CJK and emoji fonts behind the main font
// (see text_raster.h). Main thread.
#if !defined(_WIN32)
#include <ft2build.h>
#include <sys/stat.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>

#include "kerosene/text_raster.h"

namespace kerosene {
namespace {

// Tried in order for a character the main font lacks; those not installed are left out.
// Noto CJK covers Japanese, Korean and Chinese; WenQuanYi stands in where only it is
// installed; Noto Color Emoji draws emoji in colour, as games show them.
constexpr const char* kFallbackFonts[] = {
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-zenhei.ttc",
    "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc",
    "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
};

bool RegularFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct Placed {
  FT_Face face;
  FT_UInt glyph;
  double pen;  // from the line's start, pixels
};

}  // namespace

struct TextRaster::Impl {
  FT_Library library = nullptr;
  std::vector<FT_Face> faces;  // the main font first
  std::vector<std::string> names;

  ~Impl() {
    for (FT_Face face : faces) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }

  bool Add(const std::string& path) {
    // Only a regular file: a FIFO or a device would hang or feed FreeType endless bytes.
    if (!RegularFile(path)) return false;
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), 0, &face) != 0) return false;
    faces.push_back(face);
    names.push_back(std::string(face->family_name != nullptr ? face->family_name : path));
    return true;
  }

  // emoji: a colour font first, where one has the character.
  int FaceFor(uint32_t cp, bool emoji = false) const {
    for (size_t i = 0; emoji && i < faces.size(); ++i) {
      if (FT_HAS_COLOR(faces[i]) && FT_Get_Char_Index(faces[i], cp) != 0) {
        return static_cast<int>(i);
      }
    }
    for (size_t i = 0; i < faces.size(); ++i) {
      if (FT_Get_Char_Index(faces[i], cp) != 0) return static_cast<int>(i);
    }
    return -1;
  }

  // Sets the face to the em size; a bitmap-only face (colour emoji) takes its nearest strike
  // and scale says how far to stretch it.
  bool Size(FT_Face face, double size, double* scale) {
    *scale = 1.0;
    if (FT_IS_SCALABLE(face)) {
      return FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(std::lround(size))) == 0;
    }
    if (face->num_fixed_sizes <= 0) return false;
    int best = 0;
    for (int i = 1; i < face->num_fixed_sizes; ++i) {
      if (std::abs(face->available_sizes[i].y_ppem / 64.0 - size) <
          std::abs(face->available_sizes[best].y_ppem / 64.0 - size)) {
        best = i;
      }
    }
    if (FT_Select_Size(face, best) != 0) return false;
    *scale = size / (face->available_sizes[best].y_ppem / 64.0);
    return true;
  }
};

TextRaster::TextRaster() = default;
TextRaster::~TextRaster() = default;

bool TextRaster::Open(const std::string& font, std::string* error) {
  impl_ = std::make_unique<Impl>();
  if (FT_Init_FreeType(&impl_->library) != 0) {
    impl_.reset();
    *error = "FreeType does not start";
    return false;
  }
  if (!impl_->Add(font)) {
    impl_.reset();
    *error = "cannot open the font " + font;
    return false;
  }
  for (const char* path : kFallbackFonts) impl_->Add(path);
  return true;
}

bool TextRaster::Ready() const {
  return impl_ != nullptr;
}

std::vector<std::string> TextRaster::FontNames() const {
  return impl_ != nullptr ? impl_->names : std::vector<std::string>{};
}

int TextRaster::FontFor(uint32_t cp) const {
  return impl_ != nullptr ? impl_->FaceFor(cp) : -1;
}

bool TextRaster::Draw(const std::string& utf8, double size, uint32_t rgb, TextPicture* out) {
  *out = TextPicture{};
  if (impl_ == nullptr || !(size >= 1.0 && size <= 1000.0)) return false;
  FT_Face main = impl_->faces[0];
  double scale = 1.0;
  if (!impl_->Size(main, size, &scale)) return false;
  // Every font shares the main font's baseline.
  const double baseline = main->size->metrics.ascender / 64.0;

  // Lay the line out: which face draws each character, and where.
  std::vector<Placed> placed;
  double pen = 0.0;
  for (const char* p = utf8.c_str(); *p != '\0';) {
    const uint32_t cp = NextCodePoint(p);
    if (DrawsNothing(cp)) continue;
    const int index = impl_->FaceFor(cp, *p != '\0' && AsksForEmoji(p));
    FT_Face face = impl_->faces[std::max(index, 0)];  // none: the main font's box
    if (!impl_->Size(face, size, &scale)) continue;
    const FT_UInt glyph = index < 0 ? 0 : FT_Get_Char_Index(face, cp);
    if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT | FT_LOAD_COLOR) != 0) continue;
    placed.push_back({face, glyph, pen});
    pen += face->glyph->advance.x / 64.0 * scale;
  }
  out->advance = pen;

  // Each glyph into a premultiplied canvas, grown to what the glyphs reach.
  struct Bits {
    int x0, y0, w, h;
    std::vector<double> rgba;  // premultiplied, 0..1
  };
  std::vector<Bits> glyphs;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  const double colour[3] = {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                            (rgb & 0xff) / 255.0};
  for (const Placed& g : placed) {
    if (!impl_->Size(g.face, size, &scale)) continue;
    if (FT_Load_Glyph(g.face, g.glyph, FT_LOAD_RENDER | FT_LOAD_COLOR) != 0) continue;
    const FT_GlyphSlot slot = g.face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.width == 0 || bitmap.rows == 0) continue;
    const bool bgra = bitmap.pixel_mode == FT_PIXEL_MODE_BGRA;
    if (!bgra && bitmap.pixel_mode != FT_PIXEL_MODE_GRAY) continue;
    Bits bits;
    bits.x0 = static_cast<int>(std::floor(g.pen + 0.5)) +
              static_cast<int>(std::lround(slot->bitmap_left * scale));
    bits.y0 = static_cast<int>(std::floor(baseline + 0.5)) -
              static_cast<int>(std::lround(slot->bitmap_top * scale));
    bits.w = std::max(1, static_cast<int>(std::lround(bitmap.width * scale)));
    bits.h = std::max(1, static_cast<int>(std::lround(bitmap.rows * scale)));
    if (static_cast<int64_t>(bits.w) * bits.h > (16 << 20)) continue;  // no glyph is that big
    bits.rgba.assign(static_cast<size_t>(bits.w) * bits.h * 4, 0.0);
    for (int y = 0; y < bits.h; ++y) {
      for (int x = 0; x < bits.w; ++x) {
        double* d = &bits.rgba[(static_cast<size_t>(y) * bits.w + x) * 4];
        if (scale == 1.0) {
          const uint8_t* s = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
          if (bgra) {
            s += x * 4;
            d[0] = s[2] / 255.0, d[1] = s[1] / 255.0, d[2] = s[0] / 255.0, d[3] = s[3] / 255.0;
          } else {
            const double a = s[x] / 255.0;
            d[0] = colour[0] * a, d[1] = colour[1] * a, d[2] = colour[2] * a, d[3] = a;
          }
          continue;
        }
        // A strike stretched to the size: the average of the source pixels it covers.
        const double sx0 = x / scale, sx1 = (x + 1) / scale;
        const double sy0 = y / scale, sy1 = (y + 1) / scale;
        double sum[4] = {0, 0, 0, 0}, area = 0.0;
        for (int sy = static_cast<int>(sy0); sy < std::min<double>(sy1, bitmap.rows); ++sy) {
          const double wy = std::min<double>(sy + 1, sy1) - std::max<double>(sy, sy0);
          for (int sx = static_cast<int>(sx0); sx < std::min<double>(sx1, bitmap.width); ++sx) {
            const double wx = std::min<double>(sx + 1, sx1) - std::max<double>(sx, sx0);
            const uint8_t* s = bitmap.buffer + static_cast<ptrdiff_t>(sy) * bitmap.pitch;
            const double wt = wx * wy;
            if (bgra) {
              s += sx * 4;
              sum[0] += s[2] * wt, sum[1] += s[1] * wt, sum[2] += s[0] * wt, sum[3] += s[3] * wt;
            } else {
              for (int i = 0; i < 3; ++i) sum[i] += colour[i] * 255.0 * s[sx] * wt;
              sum[3] += s[sx] * wt;
            }
            area += wt;
          }
        }
        if (area > 0) {
          for (int i = 0; i < 4; ++i) d[i] = sum[i] / area / 255.0;
        }
      }
    }
    if (glyphs.empty()) {
      x0 = bits.x0, y0 = bits.y0, x1 = bits.x0 + bits.w, y1 = bits.y0 + bits.h;
    } else {
      x0 = std::min(x0, bits.x0), y0 = std::min(y0, bits.y0);
      x1 = std::max(x1, bits.x0 + bits.w), y1 = std::max(y1, bits.y0 + bits.h);
    }
    glyphs.push_back(std::move(bits));
  }
  if (glyphs.empty()) return true;  // spaces only, or nothing drawable: an empty picture

  out->left = x0;
  out->top = y0;
  out->width = x1 - x0;
  out->height = y1 - y0;
  std::vector<double> canvas(static_cast<size_t>(out->width) * out->height * 4, 0.0);
  for (const Bits& bits : glyphs) {
    for (int y = 0; y < bits.h; ++y) {
      for (int x = 0; x < bits.w; ++x) {
        const double* s = &bits.rgba[(static_cast<size_t>(y) * bits.w + x) * 4];
        double* d =
            &canvas[(static_cast<size_t>(y + bits.y0 - y0) * out->width + x + bits.x0 - x0) * 4];
        for (int i = 0; i < 4; ++i) d[i] = s[i] + d[i] * (1.0 - s[3]);  // over
      }
    }
  }
  out->pixels.resize(canvas.size());
  for (size_t i = 0; i < canvas.size(); i += 4) {
    const double a = std::min(1.0, canvas[i + 3]);
    for (int c = 0; c < 3; ++c) {
      out->pixels[i + c] =
          a > 0 ? static_cast<uint8_t>(std::lround(std::clamp(canvas[i + c] / a, 0.0, 1.0) * 255))
                : 0;
    }
    out->pixels[i + 3] = static_cast<uint8_t>(std::lround(a * 255));
  }
  return true;
}

}  // namespace kerosene
#endif  // !_WIN32
