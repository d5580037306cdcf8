// The screenshot renderer's text raster on the build's own font machinery (FreeType on
// Linux, GDI under Wine): CJK and emoji come from fallback fonts, never as the missing-glyph
// box. Test thread.
#include "kerosene/text_raster.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdio>
#include <string>
#include <vector>

namespace {

using kerosene::TextPicture;
using kerosene::TextRaster;

#if defined(_WIN32)
constexpr const char* kMainFont = "DejaVu Sans";
#else
constexpr const char* kMainFont = CARVOX_DEFAULT_FONT;
#endif
constexpr double kSize = 32.0;

std::string Utf8(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  return out;
}

bool SamePicture(const TextPicture& a, const TextPicture& b) {
  return a.width == b.width && a.height == b.height && a.left == b.left && a.top == b.top &&
         a.pixels == b.pixels;
}

class TextRasterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(raster_.Open(kMainFont, &error)) << error;
    std::string names;
    for (const std::string& name : raster_.FontNames()) names += " \"" + name + "\"";
    std::printf("fonts in order:%s\n", names.c_str());
  }

  TextPicture Draw(const std::string& text, uint32_t rgb = 0xffffff) {
    TextPicture picture;
    EXPECT_TRUE(raster_.Draw(text, kSize, rgb, &picture)) << text;
    return picture;
  }

  TextRaster raster_;
};

// The characters of sim/scenarios/titles_in_any_script.scenario's titles, by script.
struct Script {
  const char* name;
  std::vector<uint32_t> characters;
  bool fallback;  // beyond what the main font has
};
const Script kScripts[] = {
    {"Latin", {'M', 'i', 'o'}, false},
    {"Japanese kana and kanji", {0x591c, 0x660e, 0x3051, 0x306e, 0x30c9, 0x30e9, 0x30a4}, true},
    {"Korean hangul", {0xc11c, 0xc6b8, 0xc758, 0xbc24}, true},
    {"Chinese hanzi", {0x57ce, 0x5e02, 0x4e4b, 0x5149}, true},
    {"emoji", {0x1f697, 0x1f3b6, 0x1f3a7, 0x2728}, true},
};

TEST_F(TextRasterTest, EveryScriptOfTheTitlesHasAFontAndNoneDrawsTheMissingGlyphBox) {
  // U+FFFF is no character; every font lacks it, so it draws the main font's box.
  ASSERT_EQ(raster_.FontFor(0xffff), -1);
  const TextPicture box = Draw(Utf8(0xffff));
  ASSERT_GT(box.width, 0) << "the missing-glyph box draws nothing to compare with";
  const std::vector<std::string> names = raster_.FontNames();
  for (const Script& script : kScripts) {
    for (uint32_t cp : script.characters) {
      const int font = raster_.FontFor(cp);
      ASSERT_GE(font, 0) << script.name << ": no font has U+" << std::hex << cp;
      if (script.fallback) {
        EXPECT_GT(font, 0) << script.name << ": U+" << std::hex << cp << " from the main font";
      }
      const TextPicture glyph = Draw(Utf8(cp));
      EXPECT_GT(glyph.width, 0) << script.name << ": U+" << std::hex << cp << " draws nothing";
      EXPECT_FALSE(SamePicture(glyph, box))
          << script.name << ": U+" << std::hex << cp << " is the missing-glyph box";
      std::printf("%s U+%04X: %s\n", script.name, cp, names[static_cast<size_t>(font)].c_str());
    }
  }
}

TEST_F(TextRasterTest, VariationSelectorsAndJoinersDrawNothingOfTheirOwn) {
  const TextPicture heart = Draw(Utf8(0x2764));
  EXPECT_GT(heart.width, 0);
  for (uint32_t invisible : {0xfe0eu, 0x200du, 0xfeffu}) {
    const TextPicture with = Draw(Utf8(0x2764) + Utf8(invisible));
    EXPECT_TRUE(SamePicture(with, heart)) << "U+" << std::hex << invisible;
    EXPECT_EQ(with.advance, heart.advance) << "U+" << std::hex << invisible;
  }
  // U+FE0F asks for the emoji: the heart then comes from the emoji font, as a game shows
  // "heart + VS16", and the selector itself still draws nothing.
  const int main_heart = raster_.FontFor(0x2764);
  ASSERT_EQ(main_heart, 0) << "the main font has a heart of its own";
  const TextPicture emoji = Draw(Utf8(0x2764) + Utf8(0xfe0f));
  EXPECT_GT(emoji.width, 0);
  EXPECT_FALSE(SamePicture(emoji, heart)) << "the heart with U+FE0F is the main font's";
  EXPECT_TRUE(SamePicture(Draw(Utf8(0x2764) + Utf8(0xfe0f) + Utf8(0xfe0f)), emoji));
}

TEST_F(TextRasterTest, TheLineKeepsItsColourAndItsFontsShareOneBaseline) {
  // A Latin letter and a CJK one side by side: the CJK glyph sits on the same line, not
  // dropped below it or lifted above (its top within a third of the size of the letter's).
  const TextPicture latin = Draw("H", 0x20c040);
  const TextPicture both = Draw("H" + Utf8(0x5149), 0x20c040);
  ASSERT_GT(latin.height, 0);
  ASSERT_GT(both.height, 0);
  EXPECT_LT(both.top + both.height, latin.top + latin.height + kSize / 3);
  EXPECT_GT(both.top, latin.top - kSize / 3);
  EXPECT_GT(both.advance, latin.advance + kSize / 2);
  EXPECT_GT(both.width, latin.width + kSize / 2) << "the glyphs are drawn over each other";
  // Monochrome glyphs carry the colour asked for wherever they cover.
  for (size_t i = 0; i < latin.pixels.size(); i += 4) {
    if (latin.pixels[i + 3] == 0) continue;
    ASSERT_EQ(latin.pixels[i], 0x20);
    ASSERT_EQ(latin.pixels[i + 1], 0xc0);
    ASSERT_EQ(latin.pixels[i + 2], 0x40);
  }
}

// Noto Color Emoji has only bitmaps (PNGs in the font): scaled to the size and drawn in their
// own colours, as a game shows an emoji, whatever the text's colour. GDI reads them from the
// font's data and WIC decodes them; Segoe UI Emoji, where Windows has it, GDI draws in the
// text's colour.
TEST_F(TextRasterTest, EmojiKeepTheirOwnColoursAtTheTextsSize) {
  const int font = raster_.FontFor(0x1f697);
  ASSERT_GE(font, 0);
  if (raster_.FontNames()[static_cast<size_t>(font)] == "Segoe UI Emoji") {
    GTEST_SKIP() << "GDI draws Segoe UI Emoji's outlines in the text's colour";
  }
  const TextPicture car = Draw(Utf8(0x1f697), 0xffffff);
  ASSERT_GT(car.width, 0);
  EXPECT_LE(car.height, kSize * 1.5);
  EXPECT_GE(car.height, kSize / 2);
  int coloured = 0;
  for (size_t i = 0; i < car.pixels.size(); i += 4) {
    const uint8_t* p = &car.pixels[i];
    coloured += p[3] > 128 && (p[0] != p[1] || p[1] != p[2]);
  }
  EXPECT_GT(coloured, car.width * car.height / 10) << "the emoji came out in one colour";
}

#if !defined(_WIN32)
TEST(TextRasterFonts, AMainFontThatCannotBeOpenedSaysSoAndDrawsNothing) {
  const std::string fifo = ::testing::TempDir() + "text-raster-fifo.ttf";
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO or a device is no font: refused at once, never opened (a FIFO would wait for a
  // writer for ever).
  for (const std::string& path :
       {std::string("/nonexistent/font.ttf"), fifo, std::string("/dev/zero")}) {
    TextRaster raster;
    std::string error;
    EXPECT_FALSE(raster.Open(path, &error)) << path;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_FALSE(raster.Ready());
    TextPicture picture;
    EXPECT_FALSE(raster.Draw("text", kSize, 0xffffff, &picture));
    EXPECT_EQ(picture.width, 0);
  }
  std::remove(fifo.c_str());
}
#endif

}  // namespace
