// The story of a kerosene-sim transcript and the difference of two stories. Main thread.
#include "transcript_story.h"

#include <algorithm>
#include <map>
#include <utility>

namespace carvox::check {
namespace {

constexpr std::string_view kSpaces = " \t";

// Text of spaces alone gives an empty view; substr at npos would throw.
std::string_view TrimLeft(std::string_view text) {
  const size_t start = text.find_first_not_of(kSpaces);
  return start == std::string_view::npos ? std::string_view() : text.substr(start);
}

// The line without its time stamp ("    1.500  "), if it has one.
std::string_view WithoutTime(std::string_view line) {
  // Only digits, a dot, digits and then a space or tab count as a stamp: "    1.520  request
  // spotify play" gives "request    spotify play". Any other line comes back whole, with its
  // leading spaces.
  const std::string_view text = TrimLeft(line);
  size_t i = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == 0 || i >= text.size() || text[i] != '.') return line;
  // Marks the first decimal, so that "1. " with no digit after the dot is not taken for a stamp.
  const size_t digits = ++i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits || i >= text.size() || (text[i] != ' ' && text[i] != '\t')) return line;
  return TrimLeft(text.substr(i));
}

// The first word and what follows it, past the spaces between.
std::pair<std::string_view, std::string_view> FirstWord(std::string_view text) {
  // Without a space the search gives npos; the min turns it into the text's size, so the rest is
  // empty. Text that starts with a space has an empty first word, which StoryOf then skips as an
  // unknown kind.
  const size_t end = std::min(text.find_first_of(kSpaces), text.size());
  return {text.substr(0, end), TrimLeft(text.substr(end))};
}

struct Entry {
  std::string key;  // the kind, or "now LABEL"
  std::string line;
};

// Spaces the line as the transcript does, so an opening text compares equal to the same text
// copied from a later line.
std::string NowLine(std::string_view label, std::string_view text) {
  std::string line = "now        ";
  line.append(label).append(" ").append(text);
  return line;
}

}  // namespace

std::vector<std::string> StoryOf(std::string_view transcript) {
  std::vector<Entry> entries;
  // Before the first "ok": each label's last text, labels in the order first seen.
  std::vector<std::pair<std::string, std::string>> opening;
  bool settled = false;
  // Moves the opening texts into the entries. It must run exactly once: at the first "ok", or
  // after the loop if none came.
  auto settle = [&] {
    for (const auto& [label, text] : opening)
      entries.push_back({"now " + label, NowLine(label, text)});
    settled = true;
  };
  size_t start = 0;
  while (start < transcript.size()) {
    size_t end = transcript.find('\n', start);
    if (end == std::string_view::npos) end = transcript.size();
    std::string_view line = transcript.substr(start, end - start);
    // For a last line without its line end this is one past the size, which ends the loop.
    start = end + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view body = WithoutTime(line);
    const auto [kind, rest] = FirstWord(body);
    // Only the first "ok" settles; later ones are dropped by the kind check below.
    if (!settled && kind == "ok") {
      settle();
      continue;
    }
    if (kind != "request" && kind != "now" && kind != "notice" && kind != "log") continue;
    if (kind == "now") {
      const auto [label, text] = FirstWord(rest);
      if (!settled) {
        auto it = std::find_if(opening.begin(), opening.end(),
                               [&](const auto& seen) { return seen.first == label; });
        if (it == opening.end()) {
          opening.emplace_back(std::string(label), std::string(text));
        } else {
          // Overwrites in place, so the label keeps its position. Playing "-", then "Nothing to
          // control", then "Paused (Spotify)" leaves only the last.
          it->second = std::string(text);
        }
        continue;
      }
      entries.push_back({"now " + std::string(label), std::string(body)});
      continue;
    }
    // Requests, notices and log lines are kept from the start, even before the first "ok".
    entries.push_back({std::string(kind), std::string(body)});
  }
  // A run with no expectation still has its Now texts.
  if (!settled) settle();
  // The sort must be stable: lines with equal keys keep their transcript order, which is part of
  // the story. The keys sort as log, notice, now with its label, request.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  std::vector<std::string> story;
  story.reserve(entries.size());
  for (Entry& entry : entries) story.push_back(std::move(entry.line));
  return story;
}

std::vector<std::string> StoryDifference(const std::vector<std::string>& expected,
                                         const std::vector<std::string>& actual) {
  const size_t n = expected.size(), m = actual.size();
  // common[i][j]: the longest common subsequence of expected[i..] and actual[j..].
  std::vector<std::vector<size_t>> common(n + 1, std::vector<size_t>(m + 1, 0));
  // Filled from the ends, since each cell reads the row below and the column to its right. The
  // extra row and column of zeros stand for an exhausted story.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      common[i][j] = expected[i] == actual[j] ? common[i + 1][j + 1] + 1
                                              : std::max(common[i + 1][j], common[i][j + 1]);
    }
  }
  std::vector<std::string> difference;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && expected[i] == actual[j]) {
      ++i;
      ++j;
    } else if (j < m && (i == n || common[i][j + 1] >= common[i + 1][j])) {
      // Taken when expected is used up, or when skipping the actual line loses no common line.
      // Ties land here, so a replaced line reads "+ new" before "- old". Testing i == n first
      // keeps the lookup inside the table.
      difference.push_back("+ " + actual[j++]);
    } else {
      difference.push_back("- " + expected[i++]);
    }
  }
  return difference;
}

}  // namespace carvox::check
