// kerosene-sim's bounded records: what a long soak keeps of its notices, logs and requests.
// Test thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kerosene/records.h"

namespace {

using kerosene::Counts;
using kerosene::Recent;

TEST(Recent, CountsEverythingAndKeepsTheLatestInOrder) {
  Recent<int, 4> recent;
  EXPECT_EQ(recent.total(), 0);
  EXPECT_TRUE(recent.latest().empty());
  for (int i = 1; i <= 10; ++i) recent.Add(i);
  EXPECT_EQ(recent.total(), 10);
  EXPECT_EQ(std::vector<int>(recent.latest().begin(), recent.latest().end()),
            (std::vector<int>{7, 8, 9, 10}));
  Recent<int, 4> few;
  few.Add(5);
  few.Add(6);
  EXPECT_EQ(std::vector<int>(few.latest().begin(), few.latest().end()), (std::vector<int>{5, 6}));
}

// Exact counts long after the texts left the tail, which "expect ... times N" relies on; an
// endless stream of new texts stops growing the table and is counted apart.
TEST(Counts, StayExactPastTheTailAndBoundedInKeys) {
  Counts counts;
  for (int i = 0; i < 1000; ++i) counts.Add(i % 10 == 0 ? "rare" : "often");
  EXPECT_EQ(counts.Count("rare"), 100);
  EXPECT_EQ(counts.Count("often"), 900);
  EXPECT_EQ(counts.Count("never"), 0);
  for (size_t i = 0; i < Counts::kMaxKeys + 50; ++i) counts.Add("new " + std::to_string(i));
  EXPECT_EQ(counts.overflow(), 52);  // two keys were taken before
  EXPECT_EQ(counts.Count("new 0"), 1);
  EXPECT_EQ(counts.Count("new " + std::to_string(Counts::kMaxKeys + 10)), 0);
  counts.Add("rare");
  EXPECT_EQ(counts.Count("rare"), 101) << "a known key still counts when the table is full";
}

}  // namespace
