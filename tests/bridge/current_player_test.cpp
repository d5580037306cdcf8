// The current player: the one that most recently started playing; a pause never moves it; a
// player that leaves hands it back to the one that started before it.
#include "current_player.h"

#include <gtest/gtest.h>

namespace carvox::bridge {
namespace {

// Replays short stories of players that appear, change status and vanish against a fresh
// CurrentPlayer, and checks the current id after each step, not just at the end. A Step holds the
// event, the player's id and the id expected afterwards, 0 meaning no player. The order of steps
// matters, since the choice depends on who started playing last.
struct Step {
  enum Kind { kAppear, kVanish, kStatus } kind;
  uint32_t id;
  // Not passed on for kVanish.
  bool playing;
  uint32_t current;  // expected after the step
};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

TEST(CurrentPlayer, FollowsTheMostRecentStartOfPlay) {
  using S = Step;
  // In the story of the current one leaving, 1 and then 2 start while 3 never plays. When 2 goes,
  // 1 is current again; when 1 goes, the idle 3 is taken; after 3 the id is 0.
  const Story stories[] = {
      {"none", {}},
      {"the first seen, before any plays", {{S::kAppear, 1, false, 1}, {S::kAppear, 2, false, 1}}},
      {"one that appears playing beats one that never played",
       {{S::kAppear, 1, false, 1}, {S::kAppear, 2, true, 2}}},
      {"a second that starts playing takes over, the first's pause keeps it",
       {{S::kAppear, 1, false, 1},
        {S::kAppear, 2, false, 1},
        {S::kStatus, 1, true, 1},
        {S::kStatus, 2, true, 2},
        {S::kStatus, 1, false, 2},
        {S::kStatus, 2, false, 2}}},
      {"a paused player that plays again comes back",
       {{S::kAppear, 1, true, 1},
        {S::kAppear, 2, true, 2},
        {S::kStatus, 1, false, 2},
        {S::kStatus, 1, true, 1}}},
      {"repeated playing reports are no new start",
       {{S::kAppear, 1, true, 1}, {S::kAppear, 2, true, 2}, {S::kStatus, 1, true, 2}}},
      {"the current one leaves: the one that started before it",
       {{S::kAppear, 1, true, 1},
        {S::kAppear, 2, true, 2},
        {S::kAppear, 3, false, 2},
        {S::kVanish, 2, false, 1},
        {S::kVanish, 1, false, 3},
        {S::kVanish, 3, false, 0}}},
      {"a player that returns is a new one",
       {{S::kAppear, 1, true, 1},
        {S::kAppear, 2, false, 1},
        {S::kVanish, 1, false, 2},
        {S::kAppear, 3, false, 2},
        {S::kStatus, 3, true, 3}}},
      {"reports about unknown players change nothing",
       {{S::kAppear, 1, false, 1}, {S::kStatus, 9, true, 1}, {S::kVanish, 9, false, 1}}},
  };
  for (const Story& story : stories) {
    CurrentPlayer current;
    // The only check that the empty story gets.
    EXPECT_EQ(current.Current(), 0u) << story.name;
    int index = 0;
    for (const Step& step : story.steps) {
      if (step.kind == Step::kAppear) current.Appeared(step.id, step.playing);
      if (step.kind == Step::kVanish) current.Vanished(step.id);
      if (step.kind == Step::kStatus) current.Status(step.id, step.playing);
      EXPECT_EQ(current.Current(), step.current) << story.name << ", step " << index;
      ++index;
    }
  }
}

}  // namespace
}  // namespace carvox::bridge
