// screenshot_compare: holds the screenshots that two builds of kerosene-sim wrote with
// --boxes to each other in the card's box (see screenshot_compare.h). Main thread.
// Usage: screenshot_compare FOLDER_A FOLDER_B NAME...   (NAME without .png)
// Exit 0 when every pair agrees, 1 when one differs, 2 for bad usage or an unreadable file.
#include <cstdio>
#include <string>

#include "compare/screenshot_compare.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: screenshot_compare FOLDER_A FOLDER_B NAME...\n");
    return 2;
  }
  auto folder = [](std::string dir) { return dir.empty() || dir.back() == '/' ? dir : dir + "/"; };
  const std::string a = folder(argv[1]), b = folder(argv[2]);
  int code = 0;
  for (int i = 3; i < argc; ++i) {
    const screenshots::Verdict verdict = screenshots::Compare(a, b, argv[i]);
    if (verdict.agree) {
      std::printf("%s: %d shapes and images and %d texts agree, %ld pixels alike\n", argv[i],
                  verdict.shapes, verdict.texts, verdict.pixels_compared);
      continue;
    }
    code = std::max(code, verdict.unreadable ? 2 : 1);
    for (const std::string& problem : verdict.problems) {
      std::printf("%s: %s\n", argv[i], problem.c_str());
    }
  }
  return code;
}
