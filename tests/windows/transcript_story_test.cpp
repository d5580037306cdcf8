// The story two builds' transcripts must agree on, and how their difference reads.
#include "transcript_story.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace carvox::check {
namespace {

// Puts a CR before each LF and changes nothing else.
std::string Crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A Linux run of a small story: the worker's first cycle published "Nothing to control"
// before the app's state, then the player pressed Play.
const std::string kLinux =
    "    0.000  host       kerosene_addon_init returned 0\n"
    "    0.000  now        Playing \"-\"\n"
    "    0.000  step       app spotify open Spotify.exe\n"
    "    0.100  now        Playing \"Nothing to control\"\n"
    "    0.267  now        Playing \"Paused (Spotify)\"\n"
    "    0.267  now        Title \"Nadia Vel - Blue Hour\"\n"
    "    1.500  ok         expect now Playing \"Paused (Spotify)\"\n"
    "    1.500  step       menu \"Play / Pause\"\n"
    "    1.520  request    spotify play\n"
    "    1.540  now        Playing \"Playing (Spotify)\"\n"
    "    1.540  notice     Now playing: Blue Hour\n"
    "    1.600  log        carvox: playing rules met\n"
    "    3.000  texture    cover 300x300\n"
    "    3.500  end        12 frames, 0 failed expectations, 0 violations\n";

TEST(TranscriptStory, KeepsRequestsNowTextsNoticesAndLogLinesWithoutTimes) {
  // The opening texts "-" and "Nothing to control" are gone, as Playing had moved on to "Paused
  // (Spotify)" by the first "ok". "Playing (Spotify)" came after it and is kept as a line of its
  // own. The host, step, texture and end lines do not appear.
  const std::vector<std::string> expected = {
      "log        carvox: playing rules met",       "notice     Now playing: Blue Hour",
      "now        Playing \"Paused (Spotify)\"",    "now        Playing \"Playing (Spotify)\"",
      "now        Title \"Nadia Vel - Blue Hour\"", "request    spotify play",
  };
  EXPECT_EQ(StoryOf(kLinux), expected);
}

TEST(TranscriptStory, AgreesOrDiffersAsTheBuildsWould) {
  struct Case {
    const char* name;
    std::string windows;
    bool agree;
  };
  // Changes the first occurrence only, in a copy. A missing `from` fails the test, since the case
  // would otherwise compare the unchanged transcript and an expected agreement would pass without
  // testing anything.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  // Each case alters kLinux in one respect. The agreeing ones touch what a story leaves out:
  // times, line ends, opening texts that were replaced, order across kinds, and steps, textures
  // and the end line. The others change, add or remove a story line, which must show up.
  const Case cases[] = {
      {"the same run", kLinux, true},
      {"CRLF line endings", Crlf(kLinux), true},
      {"a last line without its line end", kLinux.substr(0, kLinux.size() - 1), true},
      {"other times", replaced(kLinux, "    1.520  request", "    1.610  request"), true},
      {"the opening race lost: no \"Nothing to control\" before the app's state",
       replaced(kLinux, "    0.100  now        Playing \"Nothing to control\"\n", ""), true},
      {"a request and a Now text of one frame the other way round",
       replaced(replaced(kLinux, "    1.520  request    spotify play\n", ""), "    1.540  notice",
                "    1.540  request    spotify play\n    1.540  notice"),
       true},
      {"steps, textures and the end line aside",
       replaced(replaced(kLinux, "cover 300x300", "cover 64x64"), "12 frames", "13 frames"), true},
      {"another Now text at the first expectation",
       replaced(kLinux, "0.267  now        Title \"Nadia Vel - Blue Hour\"",
                "0.267  now        Title \"Nadia Vel - Low Tide\""),
       false},
      {"a request missing", replaced(kLinux, "    1.520  request    spotify play\n", ""), false},
      {"a request too many",
       replaced(kLinux, "    1.600  log", "    1.590  request    spotify pause\n    1.600  log"),
       false},
      {"a notice's text", replaced(kLinux, "Now playing: Blue Hour", "Now playing: Low Tide"),
       false},
      {"one label's Now texts in another order after the first expectation",
       replaced(kLinux, "    1.540  now        Playing \"Playing (Spotify)\"\n",
                "    1.540  now        Playing \"Playing (Spotify)\"\n"
                "    1.560  now        Playing \"Paused (Spotify)\"\n"),
       false},
      {"a CR inside a line is text, not a line end",
       replaced(kLinux, "Now playing: Blue Hour", "Now playing:\rBlue Hour"), false},
  };
  for (const Case& c : cases) {
    // kLinux is the expected side throughout. Only whether the difference is empty is checked
    // here; its wording is tested further down.
    const std::vector<std::string> difference =
        StoryDifference(StoryOf(kLinux), StoryOf(c.windows));
    EXPECT_EQ(difference.empty(), c.agree) << c.name;
  }
}

// With no "ok" the opening texts are added after the last line has been read, still reduced to one
// per label: "-" gives way to "Paused (Spotify)".
TEST(TranscriptStory, NowTextsOfARunWithoutExpectationsStillCount) {
  const std::string run =
      "    0.000  now        Playing \"-\"\n"
      "    0.300  now        Playing \"Paused (Spotify)\"\n";
  EXPECT_EQ(StoryOf(run), std::vector<std::string>{"now        Playing \"Paused (Spotify)\""});
  // Step and end lines are not story kinds, so the result is empty; story_compare reports such a
  // transcript as having no story.
  EXPECT_TRUE(StoryOf("    0.000  step       wait 1\n    1.000  end        done\n").empty());
}

// The lines "log a", "request x" and "request z" are common to both. That leaves y replaced by w
// in the middle and v added at the end, so three lines are named.
TEST(TranscriptStory, DifferenceNamesTheMissingAndTheExtraLines) {
  const std::vector<std::string> linux = {"log a", "request x", "request y", "request z"};
  const std::vector<std::string> windows = {"log a", "request x", "request w", "request z",
                                            "request v"};
  const std::vector<std::string> expected = {"- request y", "+ request w", "+ request v"};
  std::vector<std::string> difference = StoryDifference(linux, windows);
  // Which of a replaced pair comes first is the tool's choice; both lines must be named.
  std::sort(difference.begin(), difference.end());
  std::vector<std::string> sorted = expected;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(difference, sorted);
  EXPECT_TRUE(StoryDifference(linux, linux).empty());
  // With one side empty there is nothing in common, and every line of the other side is listed
  // with its own sign.
  EXPECT_EQ(StoryDifference({}, {"request x"}), std::vector<std::string>{"+ request x"});
  EXPECT_EQ(StoryDifference({"request x"}, {}), std::vector<std::string>{"- request x"});
}

}  // namespace
}  // namespace carvox::check
