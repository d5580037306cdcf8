// The screenshot comparison of two builds (see screenshot_compare.h). Main thread.
#include "compare/screenshot_compare.h"

#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace screenshots {
namespace {

// Compares in stages, and an unreadable file, unequal picture sizes or unequal draw call counts
// each end the work early, because the later steps use one index for both sides. Compare then
// walks the two box lists in step, holding shapes exactly and texts loosely, and marks in two
// masks which pixels texts and images reach. The last loop goes over the card's pixels: text
// pixels are skipped, and a differing image pixel gets a second chance through the filter test.
// Findings collect in the verdict's problems, and agree is set only when none were found.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
  // Does no range check, so callers clamp x and y to the picture first. In a picture 10 wide,
  // pixel (3, 2) starts at byte (2 * 10 + 3) * 4 = 92.
  const uint8_t* At(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

bool ReadPicture(const std::string& path, Picture* out) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) return false;
  // Set after the header is read, since that step stores the file's own format here. libpng then
  // converts whatever the file holds to 8-bit RGBA, so both pictures have the same layout.
  image.format = PNG_FORMAT_RGBA;
  // The limit keeps the buffer at 1 GiB or less: 16384 * 16384 * 4 bytes.
  if (image.width == 0 || image.height == 0 || image.width > 16384 || image.height > 16384) {
    png_image_free(&image);
    return false;
  }
  out->width = static_cast<int>(image.width);
  out->height = static_cast<int>(image.height);
  out->rgba.assign(PNG_IMAGE_SIZE(image), 0);
  // A row stride of 0 means rows without padding, which Picture::At relies on.
  const bool ok = png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

bool ReadText(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

std::string Describe(const Box& box) {
  std::string out = box.kind + " " + std::to_string(box.x0) + " " + std::to_string(box.y0) + " " +
                    std::to_string(box.x1) + " " + std::to_string(box.y1);
  if (box.kind == "text") out += " \"" + box.text + "\"";
  return out;
}

}  // namespace

// On success the first box is the card and no other box is, which Compare relies on when it takes
// element 0. On failure the boxes read before the bad line stay in the list.
bool ParseBoxes(const std::string& text, std::vector<Box>* boxes, std::string* error) {
  boxes->clear();
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    // Blank lines count too, so the number in an error matches the line in the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::istringstream words(line);
    Box box;
    // The last test compares two conditions: a card is refused once the list has entries, and any
    // other kind is refused while it is empty.
    if (!(words >> box.kind >> box.x0 >> box.y0 >> box.x1 >> box.y1) ||
        (box.kind != "card" && box.kind != "rect" && box.kind != "image" && box.kind != "text") ||
        (box.kind == "card") != boxes->empty()) {
      *error = "line " + std::to_string(number) + ": expected " +
               (boxes->empty() ? "card" : "rect, image or text") + " X0 Y0 X1 Y1, not \"" + line +
               "\"";
      return false;
    }
    if (box.kind == "text") {
      // The text in quotes, with \" and \\ as kerosene-sim writes them.
      const size_t open = line.find('"');
      // The size test refuses a line whose only quote is both the opening and the last character.
      if (open == std::string::npos || line.size() < open + 2 || line.back() != '"') {
        *error = "line " + std::to_string(number) + ": a text line ends with its text in quotes";
        return false;
      }
      // Stops before the closing quote. A backslash is dropped and the character after it kept,
      // unless only the closing quote follows; then the backslash itself is kept.
      for (size_t i = open + 1; i + 1 < line.size(); ++i) {
        if (line[i] == '\\' && i + 2 < line.size()) ++i;
        box.text += line[i];
      }
    }
    boxes->push_back(std::move(box));
  }
  if (boxes->empty()) {
    *error = "no card line";
    return false;
  }
  return true;
}

Verdict Compare(const std::string& a, const std::string& b, const std::string& name) {
  Verdict verdict;
  Picture pictures[2];
  std::vector<Box> boxes[2];
  const std::string dirs[2] = {a, b};
  // Both folders are tried even if the first fails, so one run names the trouble on each side,
  // with at most one problem per folder.
  for (int i = 0; i < 2; ++i) {
    std::string text, error;
    if (!ReadPicture(dirs[i] + name + ".png", &pictures[i])) {
      verdict.problems.push_back("cannot read " + dirs[i] + name + ".png");
    } else if (!ReadText(dirs[i] + name + ".boxes.txt", &text)) {
      verdict.problems.push_back("cannot read " + dirs[i] + name + ".boxes.txt");
    } else if (!ParseBoxes(text, &boxes[i], &error)) {
      verdict.problems.push_back(dirs[i] + name + ".boxes.txt: " + error);
    }
  }
  if (!verdict.problems.empty()) {
    verdict.unreadable = true;
    return verdict;
  }
  auto problem = [&](const std::string& what) {
    // Problems past the twelfth are dropped; the verdict is a failure by then anyway.
    if (verdict.problems.size() < 12) verdict.problems.push_back(what);
  };
  if (pictures[0].width != pictures[1].width || pictures[0].height != pictures[1].height) {
    problem("the pictures are " + std::to_string(pictures[0].width) + "x" +
            std::to_string(pictures[0].height) + " and " + std::to_string(pictures[1].width) + "x" +
            std::to_string(pictures[1].height));
    return verdict;
  }
  // Both lists hold at least the card, so the counts in the message leave it out by subtracting 1.
  if (boxes[0].size() != boxes[1].size()) {
    problem(std::to_string(boxes[0].size() - 1) + " draw calls against " +
            std::to_string(boxes[1].size() - 1));
    return verdict;
  }

  // The pixels a text may touch in either build, left out of the exact comparison.
  const int W = pictures[0].width, H = pictures[0].height;
  std::vector<uint8_t> text_pixel(static_cast<size_t>(W) * H, 0);
  // Entry 0 is the card, so i is also the draw call's number, counted from 1.
  for (size_t i = 0; i < boxes[0].size(); ++i) {
    const Box& x = boxes[0][i];
    const Box& y = boxes[1][i];
    if (x.kind != y.kind || x.text != y.text) {
      problem("draw call " + std::to_string(i) + ": " + Describe(x) + " against " + Describe(y));
      continue;
    }
    if (x.kind != "text") {
      if (x.x0 != y.x0 || x.y0 != y.y0 || x.x1 != y.x1 || x.y1 != y.y1) {
        problem(i == 0 ? "the card's box: " + Describe(x) + " against " + Describe(y)
                       : "draw call " + std::to_string(i) + ": " + Describe(x) + " against " +
                             Describe(y));
      }
      // Adds 0 for the card and 1 for each rect or image, even one whose box differs.
      verdict.shapes += i > 0;
      continue;
    }
    ++verdict.texts;
    if (x.Empty() != y.Empty()) {
      problem("draw call " + std::to_string(i) + ": \"" + x.text + "\" has ink in " +
              (x.Empty() ? "the second" : "the first") + " picture only");
      continue;
    }
    if (x.Empty()) continue;
    const int height = std::max(x.y1 - x.y0, y.y1 - y.y0);
    // Texts 20 px high may move 20 / 4 = 5 px per edge; at 12 px the quarter is 3, and anything
    // lower still gets kTextSlack.
    const int slack = std::max(kTextSlack, height / 4);
    const int edges[4][2] = {{x.x0, y.x0}, {x.y0, y.y0}, {x.x1, y.x1}, {x.y1, y.y1}};
    for (const auto& edge : edges) {
      if (std::abs(edge[0] - edge[1]) > slack) {
        problem("draw call " + std::to_string(i) + ": " + Describe(x) + " against " + Describe(y) +
                " (more than " + std::to_string(slack) + " px apart)");
        // One edge too far is enough, so a text is reported once. Its pixels are still masked
        // below, which keeps the same shift from being reported again pixel by pixel.
        break;
      }
    }
    // The faint edge of antialiased glyphs reaches a pixel or two past the ink box.
    for (const Box* box : {&x, &y}) {
      // Box ends are exclusive: x from 10 to 20 marks pixels 7 to 22, cut to the picture so the
      // mask index stays in range.
      for (int py = std::max(0, box->y0 - 3); py < std::min(H, box->y1 + 3); ++py) {
        for (int px = std::max(0, box->x0 - 3); px < std::min(W, box->x1 + 3); ++px) {
          text_pixel[static_cast<size_t>(py) * W + px] = 1;
        }
      }
    }
  }

  // Pixels an image reaches, whatever lies over them: each build scaled its textures with its
  // own imaging, so there they must agree exactly only where the filter cannot matter.
  std::vector<uint8_t> image_pixel(static_cast<size_t>(W) * H, 0);
  // The first list is enough, because an image box that differs in the second has already failed
  // the comparison.
  for (const Box& box : boxes[0]) {
    if (box.kind != "image") continue;
    for (int py = std::max(0, box.y0); py < std::min(H, box.y1); ++py) {
      for (int px = std::max(0, box.x0); px < std::min(W, box.x1); ++px) {
        image_pixel[static_cast<size_t>(py) * W + px] = 1;
      }
    }
  }
  // A filter makes each pixel of what lies around it: the second picture's sample must lie
  // within the first picture's samples around the pixel (one colour there: that colour),
  // give or take kFilterSlack for the builds' own scaling and blurring of the textures.
  auto filtered_alike = [&](int px, int py) {
    const uint8_t* q = pictures[1].At(px, py);
    for (int c = 0; c < 4; ++c) {
      int low = 255, high = 0;
      for (int y = std::max(0, py - kFlatReach); y <= std::min(H - 1, py + kFlatReach); ++y) {
        for (int x = std::max(0, px - kFlatReach); x <= std::min(W - 1, px + kFlatReach); ++x) {
          low = std::min<int>(low, pictures[0].At(x, y)[c]);
          high = std::max<int>(high, pictures[0].At(x, y)[c]);
        }
      }
      // Each channel is judged alone: samples between 100 and 120 allow 96 to 124, and a flat 100
      // allows 96 to 104.
      if (q[c] < low - kFilterSlack || q[c] > high + kFilterSlack) return false;
    }
    return true;
  };

  // If the two card boxes differ, that is already a problem, and the pixels are compared within
  // the first build's box.
  const Box& card = boxes[0][0];
  int differing = 0;
  for (int py = std::max(0, card.y0); py < std::min(H, card.y1); ++py) {
    for (int px = std::max(0, card.x0); px < std::min(W, card.x1); ++px) {
      // Comes before the image test, so text drawn over an image is left out as well.
      if (text_pixel[static_cast<size_t>(py) * W + px] != 0) continue;
      ++verdict.pixels_compared;
      const uint8_t* p = pictures[0].At(px, py);
      const uint8_t* q = pictures[1].At(px, py);
      if (std::memcmp(p, q, 4) == 0) continue;
      const bool filtered = image_pixel[static_cast<size_t>(py) * W + px] != 0;
      if (filtered && filtered_alike(px, py)) continue;
      // Only pixels that also failed the filter test count here. The first five are spelled out,
      // and the total follows after the loop when there are more.
      if (++differing <= 5) {
        char line[200];
        std::snprintf(line, sizeof line,
                      "pixel (%d, %d): %02x%02x%02x%02x against %02x%02x%02x%02x%s", px, py, p[0],
                      p[1], p[2], p[3], q[0], q[1], q[2], q[3],
                      filtered ? " (in an image, outside what any filter makes there)" : "");
        problem(line);
      }
    }
  }
  if (differing > 5) problem(std::to_string(differing) + " pixels differ in all");
  verdict.agree = verdict.problems.empty();
  return verdict;
}

}  // namespace screenshots
