// Compares the stories of two kerosene-sim transcripts (see transcript_story.h): the Linux
// build's and the Windows build's run of one scenario. Main thread.
// Usage: story_compare EXPECTED_TRANSCRIPT ACTUAL_TRANSCRIPT
//        story_compare --story TRANSCRIPT      (prints the story)
// Exit status: 0 they agree, 1 they differ (the lines are printed), 2 a file cannot be read or
// has no story.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "transcript_story.h"

namespace {

bool ReadStory(const char* path, std::vector<std::string>* story) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "story_compare: cannot read %s\n", path);
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  *story = carvox::check::StoryOf(text.str());
  if (story->empty()) {
    std::fprintf(stderr, "story_compare: %s has no requests, Now texts, notices or log lines\n",
                 path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> expected, actual;
  if (argc == 3 && std::string(argv[1]) == "--story") {
    if (!ReadStory(argv[2], &expected)) return 2;
    for (const std::string& line : expected) std::printf("%s\n", line.c_str());
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: story_compare EXPECTED_TRANSCRIPT ACTUAL_TRANSCRIPT\n");
    return 2;
  }
  if (!ReadStory(argv[1], &expected) || !ReadStory(argv[2], &actual)) return 2;
  const std::vector<std::string> difference = carvox::check::StoryDifference(expected, actual);
  if (!difference.empty()) {
    std::printf("--- %s\n+++ %s\n", argv[1], argv[2]);
    for (const std::string& line : difference) std::printf("%s\n", line.c_str());
    return 1;
  }
  std::printf("%zu lines of requests, Now texts, notices and log lines agree\n", expected.size());
  return 0;
}
