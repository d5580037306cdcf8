// The story of a kerosene-sim transcript that two builds must agree on: its requests, Now
// texts, notices and log lines, times aside, each kind in its own order. Used by
// story_compare (scripts/windows-check) and its tests. Main thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace carvox::check {

// The story lines of a transcript's text (LF or CRLF line endings). Until the first
// expectation holds ("ok"), a run's opening steps race the worker's first cycle, so there
// only each Now label's text at that point counts. Each kind (and each Now label) keeps its
// own order; across kinds the order is left aside, since a request and a Now text of the same
// frame reach the transcript in either order. Lines are grouped by kind, then by Now label.
std::vector<std::string> StoryOf(std::string_view transcript);

// The lines that differ, as "- line" (only in `expected`) and "+ line" (only in `actual`),
// in order of a longest common subsequence; empty when the stories agree.
std::vector<std::string> StoryDifference(const std::vector<std::string>& expected,
                                         const std::vector<std::string>& actual);

}  // namespace carvox::check
