// The two builds' screenshot comparison: a small picture with a card, a rect, an image and a
// text, altered on one side the ways the builds could differ. Test thread.
#include "compare/screenshot_compare.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds small pictures in memory, writes each as a PNG with a text list of its boxes, and checks
// what the comparison says of a pair. One side is the base picture, the other a copy that a case
// has altered in its pixels, its box list or both. Tables pair each alteration with the verdict it
// must get, and their pairs go through one helper that writes, compares and deletes them. Further
// tests hand box lists straight to the parser and run the command-line tool for its exit codes.
constexpr int kWidth = 64, kHeight = 48;

// One side of a comparison. The pixels and the box list are independent: a case that edits only
// the boxes leaves the pixels as they were, and the reverse.
struct Shot {
  std::vector<uint8_t> rgba = std::vector<uint8_t>(kWidth * kHeight * 4);
  std::string boxes;
  bool write_boxes = true;

  // No bounds check: x must be below 64 and y below 48. Pixel (17, 30) starts at byte (30 * 64 +
  // 17) * 4 = 7748.
  uint8_t* At(int x, int y) { return &rgba[(static_cast<size_t>(y) * kWidth + x) * 4]; }
  // The right and bottom edges are excluded, so Fill(60, 44, 61, 45) sets a single pixel. Alpha
  // becomes 255, where a fresh Shot holds zeros.
  void Fill(int x0, int y0, int x1, int y1, uint32_t rgb) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        uint8_t* p = At(x, y);
        p[0] = static_cast<uint8_t>(rgb >> 16), p[1] = static_cast<uint8_t>(rgb >> 8);
        p[2] = static_cast<uint8_t>(rgb), p[3] = 255;
      }
    }
  }
  // Glyph-like strokes of a font: every other column of the ink box, offset by shift.
  void Glyphs(int x0, int y0, int x1, int y1, int shift) {
    for (int y = y0; y < y1; ++y) {
      for (int x = x0; x < x1; ++x) {
        // Shift 0 inks the even columns and shift 1 the odd ones, so two shifts share no inked
        // column. Alpha is left alone, so the background must be filled first.
        if ((x + shift) % 2 == 0) At(x, y)[0] = At(x, y)[1] = At(x, y)[2] = 250;
      }
    }
  }
};

// Sky, a card from (8, 8) to (56, 40) with a rect, an image (a gradient) and a text.
Shot Base() {
  Shot shot;
  // The row number goes into the blue byte, which ends at 0x60 + 47 = 0x8f and so does not carry
  // into green.
  for (int y = 0; y < kHeight; ++y) shot.Fill(0, y, kWidth, y + 1, 0x304060 + y);
  shot.Fill(10, 10, 30, 20, 0xc02020);
  // Red rises by 9 a column and green by 5 a row, while blue stays at 90. The largest values, 25 *
  // 9 = 225 and 37 * 5 = 185, still fit a byte.
  for (int y = 22; y < 38; ++y) {
    for (int x = 10; x < 26; ++x) shot.Fill(x, y, x + 1, y + 1, (x * 9 << 16) | (y * 5 << 8) | 90);
  }
  shot.Glyphs(32, 12, 50, 20, 0);
  shot.boxes =
      "card 8 8 56 40\n"
      "rect 10 10 30 20\n"
      "image 10 22 26 38\n"
      "text 32 12 50 20 \"Blue \\\"Hour\\\"\"\n";
  return shot;
}

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
// before the boxes are written, and the caller carries on with the test marked as failed.
void Write(const fs::path& dir, const Shot& shot) {
  fs::create_directories(dir);
  png_image image;
  // libpng's simplified API wants the struct zeroed, with the version set, before use.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = kWidth;
  image.height = kHeight;
  image.format = PNG_FORMAT_RGBA;
  ASSERT_NE(
      png_image_write_to_file(&image, (dir / "shot.png").c_str(), 0, shot.rgba.data(), 0, nullptr),
      0);
  // The temporary stream closes at the end of the statement, so the file is complete before
  // anything reads it.
  if (shot.write_boxes) std::ofstream(dir / "shot.boxes.txt", std::ios::binary) << shot.boxes;
}

// Changes the first match only. Text that is not found fails the test, so a case cannot silently
// compare an unaltered list after the base boxes change.
void Replace(std::string& text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

enum class Want { kAgree, kDiffer, kUnreadable };

struct Case {
  const char* name;
  std::function<void(Shot&)> change;
  Want want;
  const char* problem;  // a fragment of the first problem named
};

// The cases at image pixel (17, 30) rest on the gradient. Its red is 17 * 9 = 153 and its right
// neighbour's is 162, so adding 5 gives 158, which lies between them. Blue is 90 all round, so 95
// has no such neighbour and must be reported.
const Case kCases[] = {
    {"the same picture", [](Shot&) {}, Want::kAgree, ""},
    {"the text rasterised by another font, its ink a pixel wider and lower",
     [](Shot& s) {
       s.Fill(32, 12, 51, 21, 0x304060);  // what the other font did not cover
       // Restores the base's sky row by row over the old and the new ink box, so that no stroke of
       // the first font remains under the second.
       for (int y = 12; y < 21; ++y) s.Fill(32, y, 51, y + 1, 0x304060 + y);
       s.Glyphs(32, 13, 51, 21, 1);
       Replace(s.boxes, "text 32 12 50 20", "text 32 13 51 21");
     },
     Want::kAgree, ""},
    {"a pixel outside the card", [](Shot& s) { s.Fill(60, 44, 61, 45, 0xffffff); }, Want::kAgree,
     ""},
    {"the image scaled by another filter: a sample between its neighbours",
     [](Shot& s) { s.At(17, 30)[0] += 5; }, Want::kAgree, ""},
    {"the image's flat blue off by more than the builds' imaging can",
     [](Shot& s) { s.At(17, 30)[2] += 5; }, Want::kDiffer, "pixel (17, 30)"},
    {"one sample of one rect pixel", [](Shot& s) { s.At(12, 14)[1] += 1; }, Want::kDiffer,
     "pixel (12, 14)"},
    {"an image pixel outside what any filter makes of its neighbours",
     [](Shot& s) { s.At(17, 30)[2] ^= 0x40; }, Want::kDiffer, "pixel (17, 30)"},
    {"the card's sky under the text's reach", [](Shot& s) { s.At(53, 36)[0] ^= 1; }, Want::kDiffer,
     "pixel (53, 36)"},
    {"the text's ink 6 px to the right",
     [](Shot& s) { Replace(s.boxes, "text 32 12 50 20", "text 38 12 56 20"); }, Want::kDiffer,
     "px apart"},
    {"the text with no ink (drawn as nothing)",
     [](Shot& s) { Replace(s.boxes, "text 32 12 50 20", "text 0 0 0 0"); }, Want::kDiffer,
     "has ink in the first picture only"},
    {"another text", [](Shot& s) { Replace(s.boxes, "Blue", "Red"); }, Want::kDiffer,
     "draw call 3"},
    {"the image a pixel lower",
     [](Shot& s) { Replace(s.boxes, "image 10 22 26 38", "image 10 23 26 39"); }, Want::kDiffer,
     "draw call 2"},
    {"another card box", [](Shot& s) { Replace(s.boxes, "card 8 8 56 40", "card 8 8 56 41"); },
     Want::kDiffer, "the card's box"},
    {"one draw call more", [](Shot& s) { s.boxes += "rect 1 1 2 2\n"; }, Want::kDiffer,
     "3 draw calls against 4"},
    {"no boxes file", [](Shot& s) { s.write_boxes = false; }, Want::kUnreadable, "shot.boxes.txt"},
    {"a boxes line that is no box",
     [](Shot& s) { Replace(s.boxes, "rect 10 10 30 20", "rect 10 ten 30 20"); }, Want::kUnreadable,
     "line 2"},
    {"a text line without its text",
     [](Shot& s) { Replace(s.boxes, " \"Blue \\\"Hour\\\"\"", ""); }, Want::kUnreadable, "line 4"},
};

// Clears what an earlier, interrupted run may have left; a stale boxes file would spoil the case
// that writes none.
fs::path FixtureDir(const std::string& name) {
  fs::path dir = fs::path(::testing::TempDir()) / ("screenshot-compare-" + name);
  fs::remove_all(dir);
  return dir;
}

// The base shot and a copy CHANGE made of it, in a fixture folder of their own, compared.
screenshots::Verdict CompareWithChanged(const std::string& fixture,
                                        const std::function<void(Shot&)>& change) {
  const fs::path dir = FixtureDir(fixture);
  Write(dir / "a", Base());
  Shot other = Base();
  change(other);
  Write(dir / "b", other);
  const screenshots::Verdict verdict =
      screenshots::Compare((dir / "a").string() + "/", (dir / "b").string() + "/", "shot");
  // The files can go only after Compare has read them.
  fs::remove_all(dir);
  return verdict;
}

TEST(ScreenshotCompare, HoldsShapesAndImagesExactlyAndTextsByTheirInk) {
  int index = 0;
  for (const Case& c : kCases) {
    // The case's position names its folder, as the case names hold spaces and punctuation.
    const screenshots::Verdict verdict = CompareWithChanged(std::to_string(index++), c.change);
    std::string problems;
    for (const std::string& p : verdict.problems) problems += "\n  " + p;
    // The two flags tell three outcomes apart: a plain difference has both false, while an
    // unreadable pair has unreadable set and agree false.
    EXPECT_EQ(verdict.agree, c.want == Want::kAgree) << c.name << problems;
    EXPECT_EQ(verdict.unreadable, c.want == Want::kUnreadable) << c.name << problems;
    // Agreement alone would also pass if nothing had been compared, so the counts are checked too:
    // the rect and the image as shapes, one text, and more than 1536 - 416 = 1120 pixels.
    if (c.want == Want::kAgree) {
      EXPECT_EQ(verdict.shapes, 2) << c.name;
      EXPECT_EQ(verdict.texts, 1) << c.name;
      // The card less the text's reach: every other pixel of it was held.
      EXPECT_GT(verdict.pixels_compared, 48 * 32 - 26 * 16) << c.name;
    } else {
      // Must be an ASSERT, since the next line indexes the first problem.
      ASSERT_FALSE(verdict.problems.empty()) << c.name;
      EXPECT_NE(verdict.problems[0].find(c.problem), std::string::npos) << c.name << problems;
    }
  }
}

TEST(ScreenshotCompare, ReadsTheTextsAsKeroseneSimQuotesThem) {
  std::vector<screenshots::Box> boxes;
  std::string error;
  ASSERT_TRUE(screenshots::ParseBoxes(Base().boxes, &boxes, &error)) << error;
  // The card takes index 0, so the index of a later box is its draw call number.
  ASSERT_EQ(boxes.size(), 4u);
  EXPECT_EQ(boxes[3].text, "Blue \"Hour\"");
  EXPECT_EQ(boxes[3].x1, 50);
  // Windows line ends read the same; a first line other than the card's is refused.
  ASSERT_TRUE(screenshots::ParseBoxes("card 1 2 3 4\r\ntext 0 0 0 0 \"\"\r\n", &boxes, &error));
  EXPECT_EQ(boxes[1].text, "");
  EXPECT_FALSE(screenshots::ParseBoxes("rect 1 2 3 4\n", &boxes, &error));
  EXPECT_NE(error.find("line 1: expected card"), std::string::npos) << error;
  // An empty list is refused too, for it has no card line.
  EXPECT_FALSE(screenshots::ParseBoxes("", &boxes, &error));
}

// The arguments pass through the shell, which is why callers can quote paths and redirect output.
int RunTool(const std::string& arguments) {
  const int status = std::system((std::string(SCREENSHOT_COMPARE) + " " + arguments).c_str());
  // -1 stands for a tool that did not exit by itself, such as one ended by a signal, and matches
  // none of the expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ScreenshotCompare, TheToolExitsByTheWorstPair) {
  const fs::path dir = FixtureDir("tool");
  Write(dir / "a", Base());
  Write(dir / "b", Base());
  Shot differing = Base();
  // Turns the red of one rect pixel from 0xc0 into 0x40.
  differing.At(12, 14)[0] ^= 0x80;
  Write(dir / "c", differing);
  const std::string a = "'" + (dir / "a").string() + "' ";
  EXPECT_EQ(RunTool(a + "'" + (dir / "b").string() + "' shot >/dev/null"), 0);
  EXPECT_EQ(RunTool(a + "'" + (dir / "c").string() + "' shot >/dev/null"), 1);
  // The first name agrees and the second has no files, so 2 shows that the worse result wins.
  EXPECT_EQ(RunTool(a + "'" + (dir / "b").string() + "' shot missing >/dev/null"), 2);
  // One folder with no second and no names also gives 2.
  EXPECT_EQ(RunTool(a + ">/dev/null 2>&1"), 2);
  fs::remove_all(dir);
}

}  // namespace

// A picture with a call more or fewer names the calls that are in one picture only, so a
// missing cover or a text that came or went is told apart from a shifted layout.
TEST(ScreenshotCompare, NamesTheCallsThatOnlyOnePictureHas) {
  struct Count {
    const char* name;
    std::function<void(Shot&)> change;
    std::vector<std::string> problems;  // every problem, in order
  };
  // Only the box lists change here. Calls are numbered within their own picture: with the first
  // rect gone, the image and the text move from 2 and 3 to 1 and 2, yet neither may be reported.
  const Count kCounts[] = {
      {"the cover missing, its place drawn as two rects",
       [](Shot& s) {
         Replace(s.boxes, "image 10 22 26 38\n", "rect 10 22 26 30\nrect 10 30 26 38\n");
       },
       {"3 draw calls against 4", "only in the first picture: draw call 2: image 10 22 26 38",
        "only in the second picture: draw call 2: rect 10 22 26 30",
        "only in the second picture: draw call 3: rect 10 30 26 38"}},
      {"a text more at the end",
       [](Shot& s) { s.boxes += "text 40 30 50 36 \"0:06\"\n"; },
       {"3 draw calls against 4",
        "only in the second picture: draw call 4: text 40 30 50 36 \"0:06\""}},
      {"the first rect gone",
       [](Shot& s) { Replace(s.boxes, "rect 10 10 30 20\n", ""); },
       {"3 draw calls against 2", "only in the first picture: draw call 1: rect 10 10 30 20"}},
  };
  int index = 0;
  for (const Count& c : kCounts) {
    const screenshots::Verdict verdict =
        CompareWithChanged("count-" + std::to_string(index++), c.change);
    EXPECT_FALSE(verdict.agree) << c.name;
    EXPECT_FALSE(verdict.unreadable) << c.name;
    // Compares the whole list, so an extra problem or another order fails as well.
    EXPECT_EQ(verdict.problems, c.problems) << c.name;
  }
}
