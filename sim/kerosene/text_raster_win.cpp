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

struct Font {
  std::wstring family;
  CharMap map;
};

struct Run {
  size_t font;
  std::vector<WORD> glyphs;
  int x = 0;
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
    // GDI draws outlines only: a font of colour bitmaps alone (Noto Color Emoji) would give
    // its characters and then draw them as nothing.
    auto has = [this](const char* table) {
      const DWORD tag = static_cast<DWORD>(table[0]) | (table[1] << 8) | (table[2] << 16) |
                        (static_cast<DWORD>(table[3]) << 24);
      return GetFontData(dc, tag, 0, nullptr, 0) != GDI_ERROR;
    };
    const bool outlines = has("glyf") || has("CFF ") || has("CFF2");
    const bool ok = same && outlines && entry.map.Read(dc);
    SelectObject(dc, old);
    DeleteObject(font);
    if (ok) fonts.push_back(std::move(entry));
    return ok;
  }

  int FontFor(uint32_t cp) const {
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
    const int index = impl_->FontFor(cp);
    const size_t font = static_cast<size_t>(std::max(index, 0));
    const WORD glyph = index < 0 ? 0 : impl_->fonts[font].map.Glyph(cp);
    if (runs.empty() || runs.back().font != font) runs.push_back({font, {}, 0});
    runs.back().glyphs.push_back(glyph);
  }

  std::vector<HFONT> made(impl_->fonts.size(), nullptr);
  auto select = [&](size_t font) {
    if (made[font] == nullptr) made[font] = MakeFont(impl_->fonts[font].family, em);
    return made[font] != nullptr && SelectObject(dc, made[font]) != nullptr;
  };
  bool ok = select(0);
  TEXTMETRICW metrics{};
  ok = ok && GetTextMetricsW(dc, &metrics) != 0;
  int pen = 0;
  for (Run& run : runs) {
    // A run GDI cannot measure is left out; the rest of the line still draws.
    SIZE extent{};
    run.x = pen;
    if (ok && select(run.font) &&
        GetTextExtentPointI(dc, run.glyphs.data(), static_cast<int>(run.glyphs.size()), &extent)) {
      pen += extent.cx;
    } else {
      run.glyphs.clear();
    }
  }
  out->advance = pen;

  // Room around the line for overhangs and descenders; the line's top sits pad rows down.
  const int pad = em;
  const int width = pen + 2 * pad, height = 3 * em + 2 * pad;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = ok && !runs.empty() && static_cast<int64_t>(width) * height <= (64 << 20)
                       ? CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0)
                       : nullptr;
  if (bitmap != nullptr) {
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
    std::memset(bits, 0, static_cast<size_t>(width) * height * 4);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    SetTextAlign(dc, TA_BASELINE | TA_LEFT | TA_NOUPDATECP);
    const int baseline = pad + metrics.tmAscent;
    for (const Run& run : runs) {
      if (!run.glyphs.empty() && select(run.font)) {
        ExtTextOutW(dc, pad + run.x, baseline, ETO_GLYPH_INDEX, nullptr,
                    reinterpret_cast<LPCWSTR>(run.glyphs.data()),
                    static_cast<UINT>(run.glyphs.size()), nullptr);
      }
    }
    GdiFlush();
    // Coverage is the brightest channel of white text drawn over black.
    const auto* src = static_cast<const uint8_t*>(bits);
    int x0 = width, y0 = height, x1 = 0, y1 = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const uint8_t* p = src + (static_cast<size_t>(y) * width + x) * 4;
        if ((p[0] | p[1] | p[2]) != 0) {
          x0 = std::min(x0, x), y0 = std::min(y0, y);
          x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
        }
      }
    }
    if (ok && x1 > x0) {
      out->left = x0 - pad;
      out->top = y0 - pad;
      out->width = x1 - x0;
      out->height = y1 - y0;
      out->pixels.resize(static_cast<size_t>(out->width) * out->height * 4);
      for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
          const uint8_t* p = src + (static_cast<size_t>(y) * width + x) * 4;
          uint8_t* d = &out->pixels[(static_cast<size_t>(y - y0) * out->width + x - x0) * 4];
          d[0] = static_cast<uint8_t>(rgb >> 16);
          d[1] = static_cast<uint8_t>(rgb >> 8);
          d[2] = static_cast<uint8_t>(rgb);
          d[3] = std::max({p[0], p[1], p[2]});
        }
      }
    }
    SelectObject(dc, old_bitmap);
    DeleteObject(bitmap);
  }
  SelectObject(dc, GetStockObject(SYSTEM_FONT));
  for (HFONT font : made) {
    if (font != nullptr) DeleteObject(font);
  }
  return ok;
}

}  // namespace kerosene
#endif  // _WIN32
