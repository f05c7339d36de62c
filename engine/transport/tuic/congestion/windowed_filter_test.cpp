#include "engine/transport/tuic/congestion/windowed_filter.h"

#include <gtest/gtest.h>

#include <vector>

namespace veyra::transport::tuic::congestion {
namespace {

struct Step {
  std::uint64_t value, round;
  std::uint64_t best, second, third;  // values of the three records afterwards
  std::uint64_t bestRound;
};

// A window of 8 rounds: a quarter is 2, a half is 4.
TEST(WindowedFilter, MaxFilterSteps) {
  const std::vector<std::vector<Step>> runs = {
      // A larger value takes all three records; an equal one wins and moves the round on.
      {{10, 1, 10, 10, 10, 1}, {12, 2, 12, 12, 12, 2}, {12, 5, 12, 12, 12, 5}},
      // Smaller values enter only by the quarter rule (second equal to the best for more
      // than 2 rounds) and the half rule (third equal to the second for more than 4).
      {{10, 1, 10, 10, 10, 1},
       {8, 3, 10, 10, 10, 1},  // 2 rounds: not yet
       {8, 4, 10, 8, 8, 1},    // quarter rule
       {6, 5, 10, 8, 8, 1},    // third equal to second for 1 round: stays
       {6, 9, 10, 8, 6, 1},    // half rule
       {5, 10, 8, 6, 5, 4}},   // the best expired: one shift
      // A value that beats the second replaces second and third.
      {{10, 1, 10, 10, 10, 1}, {8, 4, 10, 8, 8, 1}, {9, 5, 10, 9, 9, 1}},
      // The best and the next one both expired: two shifts.
      {{10, 1, 10, 10, 10, 1}, {8, 4, 10, 8, 8, 1}, {6, 9, 10, 8, 6, 1}, {5, 13, 6, 5, 5, 9}},
      // Even the third is older than the window: all three take the new value.
      {{10, 1, 10, 10, 10, 1}, {3, 12, 3, 3, 3, 12}},
  };
  // No step holds a zero value or round 0, so both ways of telling emptiness agree.
  for (auto empty : {FilterEmpty::kRoundZero, FilterEmpty::kZeroValue}) {
    for (std::size_t r = 0; r < runs.size(); ++r) {
      WindowedFilter<std::uint64_t> f(8, empty);
      for (const auto& s : runs[r]) {
        SCOPED_TRACE(::testing::Message() << "empty " << static_cast<int>(empty) << " run " << r
                                          << " value " << s.value << " round " << s.round);
        f.Update(s.value, s.round);
        const auto& rec = f.Records();
        EXPECT_EQ(rec[0].sample, s.best);
        EXPECT_EQ(rec[1].sample, s.second);
        EXPECT_EQ(rec[2].sample, s.third);
        EXPECT_EQ(rec[0].time, s.bestRound);
      }
    }
  }
}

TEST(WindowedFilter, EmptinessByRoundOrValue) {
  // A best record at round 0 counts as empty by round, not by value.
  WindowedFilter<std::uint64_t> byRound(10, FilterEmpty::kRoundZero);
  WindowedFilter<std::uint64_t> byValue(10, FilterEmpty::kZeroValue);
  for (auto* f : {&byRound, &byValue}) {
    f->Update(5, 0);
    f->Update(3, 1);
  }
  EXPECT_EQ(byRound.GetBest(), 3u);
  EXPECT_EQ(byValue.GetBest(), 5u);
  // A zero best counts as empty by value: a smaller value is impossible, but a zero is replaced
  // by whatever comes, at its round.
  byValue = WindowedFilter<std::uint64_t>(10, FilterEmpty::kZeroValue);
  byValue.Update(0, 3);
  byValue.Update(2, 4);
  EXPECT_EQ(byValue.Records()[2].time, 4u);
}

}  // namespace
}  // namespace veyra::transport::tuic::congestion
