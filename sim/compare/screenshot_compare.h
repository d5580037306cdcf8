// Holds one build's kerosene-sim screenshot to another's in the card's box: from each
// build's NAME.png and NAME.boxes.txt (kerosene-sim --boxes), the same draw calls, rects and
// images in the same boxes and pixel for pixel, and each text's ink box within a few pixels
// (the two builds' fonts rasterise differently, so a text's own pixels are left aside), and
// within images exact where the scaling filter cannot matter.
// Main thread.
#pragma once

#include <string>
#include <vector>

namespace screenshots {

struct Box {
  std::string kind;  // card, rect, image, text
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  std::string text;
  bool Empty() const { return x1 <= x0 || y1 <= y0; }
};

// Reads a boxes file's text; false with the line and what was wrong in error.
bool ParseBoxes(const std::string& text, std::vector<Box>* boxes, std::string* error);

// How far a text's ink box may move between the builds: each edge by this many pixels, or
// by a quarter of the text's height where that is more.
constexpr int kTextSlack = 3;

// Each build scales and blurs the textures with its own imaging, so inside an image a pixel
// of the second picture must lie within the first picture's samples up to kFlatReach around
// it (exactly its colour where that is one colour), give or take kFilterSlack per sample.
// Everywhere else in the card's box, outside the texts, pixels are exact.
constexpr int kFlatReach = 2;
constexpr int kFilterSlack = 4;

struct Verdict {
  bool agree = false;
  bool unreadable = false;  // a file missing or malformed: nothing was compared
  std::vector<std::string> problems;
  long pixels_compared = 0;
  int shapes = 0;
  int texts = 0;
};

// a and b are folders ending in a separator; name has no extension.
Verdict Compare(const std::string& a, const std::string& b, const std::string& name);

}  // namespace screenshots
