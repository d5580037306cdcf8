// The Windows text raster: GDI draws each run of the line with its font into a DIB section,
// antialiased, white on black, and the result is read back as coverage (see text_raster.h).
// Which font draws a character is read from the fonts' own cmap tables, and the glyphs are
// drawn by index, so a character the main font lacks goes to the first fallback font that
// has it, the same rule as on Linux. Main thread.
#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kerosene/png_files.h"
#include "kerosene/text_raster.h"

namespace kerosene {
namespace {

// The main font when the caller names none or GDI has not the one it names.
constexpr const wchar_t* kMainFonts[] = {L"DejaVu Sans", L"Segoe UI", L"Arial", L"Tahoma"};
// Tried in order for a character the main font lacks: the CJK and emoji fonts that Windows
// ships, and Debian's, which Wine finds through the host's font configuration.
constexpr const wchar_t* kFallbackFonts[] = {
    L"Noto Sans CJK JP", L"WenQuanYi Zen Hei",  L"Yu Gothic UI",
    L"Meiryo UI",        L"Microsoft YaHei UI", L"Malgun Gothic",
    L"Segoe UI Emoji",   L"Noto Color Emoji",   L"Segoe UI Symbol",
};

uint32_t Big16(const std::vector<uint8_t>& b, size_t at) {
  return at + 2 <= b.size() ? (b[at] << 8) | b[at + 1] : 0;
}
uint32_t Big32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? (Big16(b, at) << 16) | Big16(b, at + 2) : 0;
}

// A font's character map, read from its cmap table: format 12 (all planes) where the font
// has one, else format 4 (the Basic Multilingual Plane).
struct CharMap {
  std::vector<uint8_t> table;
  size_t sub = 0;
  uint32_t format = 0;

  bool Read(HDC dc) {
    const DWORD tag = 'c' | ('m' << 8) | ('a' << 16) | ('p' << 24);
    const DWORD size = GetFontData(dc, tag, 0, nullptr, 0);
    if (size == GDI_ERROR || size < 4 || size > (64u << 20)) return false;
    table.resize(size);
    if (GetFontData(dc, tag, 0, table.data(), size) != size) return false;
    const uint32_t count = Big16(table, 2);
    int best = 0;  // 2: format 12 of Unicode; 1: format 4 of Unicode
    for (uint32_t i = 0; i < count; ++i) {
      const uint32_t platform = Big16(table, 4 + i * 8), encoding = Big16(table, 6 + i * 8);
      const uint32_t offset = Big32(table, 8 + i * 8);
      const bool unicode = platform == 0 || (platform == 3 && (encoding == 1 || encoding == 10));
      if (!unicode || offset + 4 > table.size()) continue;
      const uint32_t f = Big16(table, offset);
      const int rank = f == 12 ? 2 : f == 4 ? 1 : 0;
      if (rank > best) best = rank, sub = offset, format = f;
    }
    return best > 0;
  }

  uint16_t Glyph(uint32_t cp) const {
    if (format == 12) {
      const uint32_t groups = Big32(table, sub + 12);
      for (uint32_t i = 0; i < groups && sub + 16 + i * 12 + 12 <= table.size(); ++i) {
        const size_t g = sub + 16 + i * 12;
        const uint32_t first = Big32(table, g), last = Big32(table, g + 4);
        if (cp >= first && cp <= last) {
          return static_cast<uint16_t>(Big32(table, g + 8) + (cp - first));
        }
      }
      return 0;
    }
    if (format != 4 || cp > 0xffff) return 0;
    const uint32_t segments = Big16(table, sub + 6) / 2;
    const size_t ends = sub + 14, starts = ends + segments * 2 + 2;
    const size_t deltas = starts + segments * 2, ranges = deltas + segments * 2;
    for (uint32_t i = 0; i < segments; ++i) {
      if (cp > Big16(table, ends + i * 2)) continue;
      const uint32_t start = Big16(table, starts + i * 2);
      if (cp < start) return 0;
      const uint32_t delta = Big16(table, deltas + i * 2);
      const uint32_t range = Big16(table, ranges + i * 2);
      if (range == 0) return static_cast<uint16_t>(cp + delta);
      const uint32_t glyph = Big16(table, ranges + i * 2 + range + (cp - start) * 2);
      return glyph == 0 ? 0 : static_cast<uint16_t>(glyph + delta);
    }
    return 0;
  }
};

HFONT MakeFont(const std::wstring& family, int em) {
  return CreateFontW(-em, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_TT_PRECIS,
                     CLIP_DEFAULT_PRECIS, ANTIALIASED_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                     family.c_str());
}

std::string Narrow(const std::wstring& text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr,
                                  0, nullptr, nullptr);
  std::string out(static_cast<size_t>(std::max(bytes, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), out.data(), bytes,
                      nullptr, nullptr);
  return out;
}

DWORD Tag(const char* name) {
  return static_cast<DWORD>(static_cast<uint8_t>(name[0])) |
         (static_cast<DWORD>(static_cast<uint8_t>(name[1])) << 8) |
         (static_cast<DWORD>(static_cast<uint8_t>(name[2])) << 16) |
         (static_cast<DWORD>(static_cast<uint8_t>(name[3])) << 24);
}

// A colour glyph of a font of PNG bitmaps (its CBLC and CBDT tables), as Noto Color Emoji
// is: GDI draws no such glyph, so it is read from the font's data and decoded by WIC.
struct ColourGlyph {
  RgbaImage image;
  int ppem = 0;  // the strike's size
  int bearing_x = 0, bearing_y = 0, advance = 0;
};

// The strike nearest the size asked for, and where a glyph's data lies in CBDT.
struct ColourStrikes {
  std::vector<uint8_t> cblc;

  bool Read(HDC dc) {
    const DWORD size = GetFontData(dc, Tag("CBLC"), 0, nullptr, 0);
    if (size == GDI_ERROR || size < 8 || size > (16u << 20)) return false;
    cblc.resize(size);
    return GetFontData(dc, Tag("CBLC"), 0, cblc.data(), size) == size &&
           GetFontData(dc, Tag("CBDT"), 0, nullptr, 0) != GDI_ERROR && Big32(cblc, 4) > 0;
  }

  // Reads glyph's data from CBDT through the font selected in dc.
  bool Load(HDC dc, uint16_t glyph, int em, ColourGlyph* out) const {
    const uint32_t strikes = Big32(cblc, 4);
    size_t best = 0;
    int best_ppem = -1;
    for (uint32_t i = 0; i < strikes && 8 + (i + 1) * 48 <= cblc.size(); ++i) {
      const size_t at = 8 + i * 48;
      const int ppem = cblc[at + 45];
      if (glyph < Big16(cblc, at + 40) || glyph > Big16(cblc, at + 42)) continue;
      if (best_ppem < 0 || std::abs(ppem - em) < std::abs(best_ppem - em))
        best = at, best_ppem = ppem;
    }
    if (best_ppem <= 0) return false;
    const size_t array = Big32(cblc, best);
    const uint32_t tables = Big32(cblc, best + 8);
    for (uint32_t i = 0; i < tables; ++i) {
      const size_t record = array + i * 8;
      const uint32_t first = Big16(cblc, record), last = Big16(cblc, record + 2);
      if (glyph < first || glyph > last) continue;
      const size_t sub = array + Big32(cblc, record + 4);
      const uint32_t index_format = Big16(cblc, sub), image_format = Big16(cblc, sub + 2);
      const uint32_t image_data = Big32(cblc, sub + 4);
      const uint32_t n = glyph - first;
      uint32_t offset = 0, length = 0;
      if (index_format == 1) {
        offset = Big32(cblc, sub + 8 + n * 4);
        length = Big32(cblc, sub + 12 + n * 4) - offset;
      } else if (index_format == 3) {
        offset = Big16(cblc, sub + 8 + n * 2);
        length = Big16(cblc, sub + 10 + n * 2) - offset;
      } else {
        return false;  // the other index formats carry no PNG glyphs in the fonts we meet
      }
      if (length < 9 || length > (4u << 20)) return false;
      std::vector<uint8_t> data(length);
      if (GetFontData(dc, Tag("CBDT"), image_data + offset, data.data(), length) != length) {
        return false;
      }
      size_t png = 0;
      if (image_format == 17) {  // small metrics: height, width, bearing x and y, advance
        out->bearing_x = static_cast<int8_t>(data[2]);
        out->bearing_y = static_cast<int8_t>(data[3]);
        out->advance = data[4];
        png = 5;
      } else if (image_format == 18) {  // big metrics, the horizontal ones first
        out->bearing_x = static_cast<int8_t>(data[2]);
        out->bearing_y = static_cast<int8_t>(data[3]);
        out->advance = data[4];
        png = 8;
      } else {
        return false;
      }
      const uint32_t png_length = Big32(data, png);
      if (png + 4 + png_length > data.size()) return false;
      out->ppem = best_ppem;
      return DecodePng(data.data() + png + 4, png_length, &out->image);
    }
    return false;
  }
};

struct Font {
  std::wstring family;
  CharMap map;
  bool colour = false;  // PNG bitmaps only, drawn from CBDT
  ColourStrikes strikes;
};

struct Run {
  size_t font;
  std::vector<WORD> glyphs;
  int x = 0;
  std::vector<ColourGlyph> colour;  // for a colour font, each glyph's picture
  std::vector<int> colour_x;
};

}  // namespace

struct TextRaster::Impl {
  HDC dc = nullptr;
  std::vector<Font> fonts;  // the main font first

  ~Impl() {
    if (dc != nullptr) DeleteDC(dc);
  }

  // Only a font GDI really has under that name: its mapper would otherwise hand over some
  // other family, whose cmap says nothing about the one asked for.
  bool Add(const std::wstring& family) {
    HFONT font = MakeFont(family, 32);
    if (font == nullptr) return false;
    HGDIOBJ old = SelectObject(dc, font);
    wchar_t face[LF_FACESIZE] = {};
    Font entry;
    entry.family = family;
    const bool same =
        GetTextFaceW(dc, LF_FACESIZE, face) > 0 && lstrcmpiW(face, family.c_str()) == 0;
    // GDI draws outlines only: a font of colour bitmaps alone (Noto Color Emoji) has its
    // glyphs read from its CBDT table instead, or it is left out.
    auto has = [this](const char* table) {
      return GetFontData(dc, Tag(table), 0, nullptr, 0) != GDI_ERROR;
    };
    const bool outlines = has("glyf") || has("CFF ") || has("CFF2");
    entry.colour = !outlines && entry.strikes.Read(dc);
    const bool ok = same && (outlines || entry.colour) && entry.map.Read(dc);
    SelectObject(dc, old);
    DeleteObject(font);
    if (ok) fonts.push_back(std::move(entry));
    return ok;
  }

  // emoji: an emoji font first, where one has the character.
  int FontFor(uint32_t cp, bool emoji = false) const {
    for (size_t i = 0; emoji && i < fonts.size(); ++i) {
      const bool emoji_font =
          fonts[i].colour || fonts[i].family.find(L"Emoji") != std::wstring::npos;
      if (emoji_font && fonts[i].map.Glyph(cp) != 0) return static_cast<int>(i);
    }
    for (size_t i = 0; i < fonts.size(); ++i) {
      if (fonts[i].map.Glyph(cp) != 0) return static_cast<int>(i);
    }
    return -1;
  }
};

TextRaster::TextRaster() = default;
TextRaster::~TextRaster() = default;

bool TextRaster::Open(const std::string& font, std::string* error) {
  impl_ = std::make_unique<Impl>();
  impl_->dc = CreateCompatibleDC(nullptr);
  if (impl_->dc == nullptr) {
    impl_.reset();
    *error = "GDI gives no device context for text";
    return false;
  }
  std::wstring asked;
  for (char c : font) asked += static_cast<wchar_t>(static_cast<unsigned char>(c));
  bool main = !asked.empty() && impl_->Add(asked);
  for (const wchar_t* family : kMainFonts) {
    if (main) break;
    main = impl_->Add(family);
  }
  if (!main) {
    impl_.reset();
    *error = "GDI has none of the fonts " + (font.empty() ? std::string() : font + ", ") +
             "DejaVu Sans, Segoe UI, Arial or Tahoma";
    return false;
  }
  for (const wchar_t* family : kFallbackFonts) impl_->Add(family);
  return true;
}

bool TextRaster::Ready() const {
  return impl_ != nullptr;
}

std::vector<std::string> TextRaster::FontNames() const {
  std::vector<std::string> names;
  if (impl_ != nullptr) {
    for (const Font& f : impl_->fonts) names.push_back(Narrow(f.family));
  }
  return names;
}

int TextRaster::FontFor(uint32_t cp) const {
  return impl_ != nullptr ? impl_->FontFor(cp) : -1;
}

namespace {

// A straight-alpha picture stretched to w x h, premultiplied: each pixel the average of the
// source pixels it covers.
std::vector<double> Stretch(const RgbaImage& src, int w, int h) {
  std::vector<double> out(static_cast<size_t>(w) * h * 4, 0.0);
  const double sx = static_cast<double>(src.width) / w, sy = static_cast<double>(src.height) / h;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx, y0 = y * sy, y1 = (y + 1) * sy;
      double sum[4] = {0, 0, 0, 0}, area = 0.0;
      for (int v = static_cast<int>(y0); v < std::min<double>(y1, src.height); ++v) {
        const double wy = std::min<double>(v + 1, y1) - std::max<double>(v, y0);
        for (int u = static_cast<int>(x0); u < std::min<double>(x1, src.width); ++u) {
          const double wt = (std::min<double>(u + 1, x1) - std::max<double>(u, x0)) * wy;
          const uint8_t* p = &src.pixels[(static_cast<size_t>(v) * src.width + u) * 4];
          const double a = p[3] / 255.0;
          for (int c = 0; c < 3; ++c) sum[c] += p[c] / 255.0 * a * wt;
          sum[3] += a * wt;
          area += wt;
        }
      }
      if (area > 0) {
        for (int c = 0; c < 4; ++c) out[(static_cast<size_t>(y) * w + x) * 4 + c] = sum[c] / area;
      }
    }
  }
  return out;
}

}  // namespace

bool TextRaster::Draw(const std::string& utf8, double size, uint32_t rgb, TextPicture* out) {
  *out = TextPicture{};
  if (impl_ == nullptr || !(size >= 1.0 && size <= 1000.0)) return false;
  const int em = static_cast<int>(std::lround(size));
  HDC dc = impl_->dc;

  // The runs of characters that one font draws, as glyph indices; a character no font has
  // is the main font's glyph 0, its missing-glyph box.
  std::vector<Run> runs;
  for (const char* p = utf8.c_str(); *p != '\0';) {
    const uint32_t cp = NextCodePoint(p);
    if (DrawsNothing(cp)) continue;
    const int index = impl_->FontFor(cp, *p != '\0' && AsksForEmoji(p));
    const size_t font = static_cast<size_t>(std::max(index, 0));
    const WORD glyph = index < 0 ? 0 : impl_->fonts[font].map.Glyph(cp);
    if (runs.empty() || runs.back().font != font) runs.push_back({font, {}, 0, {}, {}});
    runs.back().glyphs.push_back(glyph);
  }

  std::vector<HFONT> made(impl_->fonts.size(), nullptr);
  auto select = [&](size_t font) {
    if (made[font] == nullptr) made[font] = MakeFont(impl_->fonts[font].family, em);
    return made[font] != nullptr && SelectObject(dc, made[font]) != nullptr;
  };
  TEXTMETRICW metrics{};
  const bool ok = select(0) && GetTextMetricsW(dc, &metrics) != 0;
  int pen = 0;
  for (Run& run : runs) {
    if (!ok) break;
    // A run GDI cannot measure is left out; the rest of the line still draws.
    run.x = pen;
    SIZE extent{};
    if (!select(run.font)) {
      run.glyphs.clear();
    } else if (impl_->fonts[run.font].colour) {
      for (WORD glyph : run.glyphs) {
        ColourGlyph picture;
        if (!impl_->fonts[run.font].strikes.Load(dc, glyph, em, &picture)) continue;
        run.colour_x.push_back(pen);
        pen +=
            static_cast<int>(std::lround(picture.advance * em / static_cast<double>(picture.ppem)));
        run.colour.push_back(std::move(picture));
      }
      run.glyphs.clear();  // drawn from their pictures, not by GDI
    } else if (GetTextExtentPointI(dc, run.glyphs.data(), static_cast<int>(run.glyphs.size()),
                                   &extent)) {
      pen += extent.cx;
    } else {
      run.glyphs.clear();
    }
  }
  out->advance = pen;
  if (!ok) return false;

  // Room around the line for overhangs and descenders; the line's top sits pad rows down.
  const int pad = em;
  const int width = pen + 2 * pad, height = 3 * em + 2 * pad;
  const int baseline = pad + metrics.tmAscent;
  if (static_cast<int64_t>(width) * height > (64 << 20)) return false;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap == nullptr) return false;
  HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
  std::memset(bits, 0, static_cast<size_t>(width) * height * 4);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(255, 255, 255));
  SetTextAlign(dc, TA_BASELINE | TA_LEFT | TA_NOUPDATECP);
  for (const Run& run : runs) {
    if (!run.glyphs.empty() && select(run.font)) {
      ExtTextOutW(dc, pad + run.x, baseline, ETO_GLYPH_INDEX, nullptr,
                  reinterpret_cast<LPCWSTR>(run.glyphs.data()),
                  static_cast<UINT>(run.glyphs.size()), nullptr);
    }
  }
  GdiFlush();

  // Coverage is the brightest channel of white text drawn over black; the text's colour at
  // that coverage, premultiplied, with the colour glyphs over it.
  std::vector<double> canvas(static_cast<size_t>(width) * height * 4, 0.0);
  const double colour[3] = {((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0,
                            (rgb & 0xff) / 255.0};
  const auto* src = static_cast<const uint8_t*>(bits);
  for (size_t i = 0; i < static_cast<size_t>(width) * height; ++i) {
    const double a = std::max({src[i * 4], src[i * 4 + 1], src[i * 4 + 2]}) / 255.0;
    for (int c = 0; c < 3; ++c) canvas[i * 4 + c] = colour[c] * a;
    canvas[i * 4 + 3] = a;
  }
  SelectObject(dc, old_bitmap);
  DeleteObject(bitmap);
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  for (HFONT font : made) {
    if (font != nullptr) DeleteObject(font);
  }
  for (const Run& run : runs) {
    for (size_t g = 0; g < run.colour.size(); ++g) {
      const ColourGlyph& glyph = run.colour[g];
      const double scale = em / static_cast<double>(glyph.ppem);
      const int w = std::max(1, static_cast<int>(std::lround(glyph.image.width * scale)));
      const int h = std::max(1, static_cast<int>(std::lround(glyph.image.height * scale)));
      if (static_cast<int64_t>(w) * h > (16 << 20)) continue;  // no glyph is that big
      const int x0 = pad + run.colour_x[g] + static_cast<int>(std::lround(glyph.bearing_x * scale));
      const int y0 = baseline - static_cast<int>(std::lround(glyph.bearing_y * scale));
      const std::vector<double> stretched = Stretch(glyph.image, w, h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          if (x0 + x < 0 || y0 + y < 0 || x0 + x >= width || y0 + y >= height) continue;
          const double* s = &stretched[(static_cast<size_t>(y) * w + x) * 4];
          double* d = &canvas[(static_cast<size_t>(y0 + y) * width + x0 + x) * 4];
          for (int c = 0; c < 4; ++c) d[c] = s[c] + d[c] * (1.0 - s[3]);  // over
        }
      }
    }
  }

  int x0 = width, y0 = height, x1 = 0, y1 = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (canvas[(static_cast<size_t>(y) * width + x) * 4 + 3] * 255 >= 0.5) {
        x0 = std::min(x0, x), y0 = std::min(y0, y);
        x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
      }
    }
  }
  if (x1 <= x0) return true;  // spaces only, or nothing drawable: an empty picture
  out->left = x0 - pad;
  out->top = y0 - pad;
  out->width = x1 - x0;
  out->height = y1 - y0;
  out->pixels.resize(static_cast<size_t>(out->width) * out->height * 4);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      const double* p = &canvas[(static_cast<size_t>(y) * width + x) * 4];
      uint8_t* d = &out->pixels[(static_cast<size_t>(y - y0) * out->width + x - x0) * 4];
      const double a = std::min(1.0, p[3]);
      for (int c = 0; c < 3; ++c) {
        d[c] = a > 0 ? static_cast<uint8_t>(std::lround(std::clamp(p[c] / a, 0.0, 1.0) * 255)) : 0;
      }
      d[3] = static_cast<uint8_t>(std::lround(a * 255));
    }
  }
  return true;
}

}  // namespace kerosene
#endif  // _WIN32
