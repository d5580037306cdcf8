// The platform-independent parts of the text raster (see text_raster.h). Main thread.
#include "kerosene/text_raster.h"

namespace kerosene {

// Splits UTF-8 text into code points for the Draw loops, which skip those DrawsNothing accepts and
// use AsksForEmoji to choose a font.
uint32_t NextCodePoint(const char*& p) {
  auto b = static_cast<unsigned char>(*p++);
  if (b < 0x80) return b;
  int extra = b >= 0xf8 ? -1 : b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : -1;
  if (extra < 0) return 0xfffd;
  uint32_t cp = b & (0x3f >> extra);
  for (int i = 0; i < extra; ++i) {
    auto c = static_cast<unsigned char>(*p);
    // The byte stays unread, so a terminating NUL still stops the caller's loop.
    if ((c & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (c & 0x3f);
    ++p;
  }
  return cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ? 0xfffd : cp;
}

bool DrawsNothing(uint32_t cp) {
  return (cp >= 0xfe00 && cp <= 0xfe0f) || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0xe0100 && cp <= 0xe01ef) || cp == 0xfeff;
}

bool AsksForEmoji(const char* p) {
  // Advances only this function's copy of p; the caller's position stays put.
  return NextCodePoint(p) == 0xfe0f;
}

}  // namespace kerosene
