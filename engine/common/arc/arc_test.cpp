#include "engine/common/arc/arc.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::arc {
namespace {

const TimePoint kExp = TimePoint(std::chrono::seconds(1'700'000'000));

TEST(ARC, NewKeyDeletesOldestOfFullT1Entirely) {
  ARC<std::string, int> c(WithSize(2));
  c.SetWithExpire("A", 1, kExp);
  c.SetWithExpire("B", 2, kExp);
  c.SetWithExpire("C", 3, kExp);
  EXPECT_FALSE(c.Get("A"));
  EXPECT_EQ(c.Len(), 2);
  // A is forgotten, not a ghost: storing it again is a new key on T1, which evicts B.
  c.SetWithExpire("A", 1, kExp);
  EXPECT_EQ(c.Len(), 2);
  EXPECT_FALSE(c.Get("B"));
  EXPECT_EQ(c.Get("C"), 3);
}

TEST(ARC, GhostHitAdaptsAndRefills) {
  ARC<std::string, int> c(WithSize(2));
  c.SetWithExpire("A", 1, kExp);
  c.SetWithExpire("B", 2, kExp);
  EXPECT_EQ(c.Get("A"), 1);  // A to T2
  c.SetWithExpire("C", 3, kExp);
  EXPECT_EQ(c.Len(), 2);     // B is a ghost on B1
  EXPECT_FALSE(c.Get("B"));  // ghost hit: p 1, A demoted to B2
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Get("C"), 3);
  c.SetWithExpire("B", 22, kExp);  // filled in place on T2
  EXPECT_EQ(c.Get("B"), 22);
  EXPECT_EQ(c.Len(), 2);
  // A is a ghost on B2: a hit there lowers p and demotes T2's oldest, C.
  EXPECT_FALSE(c.Get("A"));
  EXPECT_EQ(c.Len(), 1);
  EXPECT_EQ(c.Get("B"), 22);
}

TEST(ARC, ExpiryIsStoredNotEnforcedAndClearForgets) {
  ARC<int, int> c(WithSize(4));
  TimePoint past = TimePoint(std::chrono::seconds(5));
  c.SetWithExpire(1, 10, past);
  auto got = c.GetWithExpire(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 10);
  EXPECT_EQ(got->second, past);
  c.Clear();
  EXPECT_EQ(c.Len(), 0);
  EXPECT_FALSE(c.GetWithExpire(1));
  EXPECT_THROW((ARC<int, int>(WithSize(0))), std::invalid_argument);
}

TEST(ARC, StaysWithinCapacityUnderMixedLoad) {
  ARC<int, int> c(WithSize(8));
  for (int i = 0; i < 5000; ++i) {
    int k = (i * 7919) % 37;
    if (i % 3 == 0)
      c.Get(k);
    else
      c.SetWithExpire(k, k, kExp);
    ASSERT_LE(c.Len(), 8) << i;
    ASSERT_GE(c.Len(), 0) << i;
  }
  // Everything resident is readable with its own value.
  int found = 0;
  for (int k = 0; k < 37; ++k)
    if (auto v = c.Get(k)) {
      EXPECT_EQ(*v, k);
      ++found;
    }
  EXPECT_LE(found, 8);
}

}  // namespace
}  // namespace veyra::arc
