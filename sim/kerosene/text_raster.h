// The frame renderer's text: one line of UTF-8 text turned into a coloured, antialiased
// picture by the platform's own font machinery (FreeType on Linux, GDI on Windows), with
// fallback fonts for the characters the main font lacks (CJK, emoji). Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kerosene {

// A line of text as pixels, placed relative to where it was asked for: the pixel at (0, 0)
// lands `left` pixels right of the pen's start and `top` pixels below the line's top.
struct TextPicture {
  int width = 0;
  int height = 0;
  int left = 0;
  int top = 0;
  double advance = 0.0;         // the line's width, for right alignment
  std::vector<uint8_t> pixels;  // RGBA, straight alpha, rows top to bottom
};

class TextRaster {
 public:
  TextRaster();
  TextRaster(const TextRaster&) = delete;
  TextRaster& operator=(const TextRaster&) = delete;
  ~TextRaster();

  // The main font (a font file on Linux; on Windows a family name, or empty for the
  // system's) and whichever fallback fonts the system has. False, with error saying why,
  // when there is no main font: texts are then drawn as nothing.
  bool Open(const std::string& font, std::string* error);
  bool Ready() const;

  // size is the font's em in pixels; rgb 0xRRGGBB, the colour of every glyph the font does
  // not colour itself (colour emoji keep theirs where the platform draws them).
  bool Draw(const std::string& utf8, double size, uint32_t rgb, TextPicture* out);

  // The fonts in the order they are tried, by name, and which of them draws a character
  // (an index into FontNames, or -1 when none has it and the main font's missing-glyph box
  // is drawn).
  std::vector<std::string> FontNames() const;
  int FontFor(uint32_t code_point) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Decodes one UTF-8 character and moves p past it; malformed bytes read as U+FFFD, one
// byte each.
uint32_t NextCodePoint(const char*& p);

// Characters that draw nothing of their own (variation selectors, joiners): skipped, so
// that "heart + VS16" does not leave a box.
bool DrawsNothing(uint32_t code_point);

// Whether the character at p (as NextCodePoint leaves it) asks for the emoji presentation of
// the one before it (U+FE0F), so that a heart followed by it comes from the colour font.
bool AsksForEmoji(const char* p);

}  // namespace kerosene
