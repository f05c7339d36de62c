/*
 * Exercises an LRU cache through its public calls: eviction by size, expiry by age, computed and
 * lazily made values, and cloning. Time comes from a hand-moved clock counted in whole seconds, so
 * expiry is exact and needs no sleeping. The order of calls matters, because Set and Get change
 * recency and the later checks depend on who is oldest. Removals are seen through a callback that
 * records keys.
 */
#include "engine/common/lru/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::lru {
namespace {

// A clock the test moves by hand.
struct FakeClock {
  std::int64_t now = 1'000'000;
  Clock Fn() {
    // The lambda holds a pointer to this object, so the clock must be declared before the cache
    // that uses it and must not move.
    return [this] { return now; };
  }
};

TEST(LruCache, EvictsLeastRecentlyUsed) {
  std::vector<std::string> evicted;
  LruCache<std::string, int> c(
      WithSize(3), WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); }));
  c.Set("a", 1);
  c.Set("b", 2);
  c.Set("c", 3);
  EXPECT_EQ(c.Get("a"), 1);  // a becomes most recently used
  c.Set("c", 33);            // existing key: no eviction
  EXPECT_TRUE(evicted.empty());
  // The order is now b, a, c, so a fourth key pushes out b.
  c.Set("d", 4);
  EXPECT_EQ(evicted, std::vector<std::string>{"b"});
  EXPECT_FALSE(c.Get("b"));
  c.Set("e", 5);  // order now a, c, d, e: a is the oldest
  EXPECT_EQ(evicted, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(c.Get("c"), 33);

  // Delete runs the eviction callback, but only for a key that is present: the final count of 3 is
  // b, a and c.
  c.Delete("c");
  c.Delete("missing");
  EXPECT_EQ(evicted.back(), "c");
  c.Clear();  // no callbacks
  EXPECT_EQ(evicted.size(), 3u);
  EXPECT_FALSE(c.Exist("d"));
}

TEST(LruCache, AgeExpiresOnRead) {
  FakeClock clk;
  std::vector<std::string> evicted;
  LruCache<std::string, int> c(
      WithAge(600), WithClock(clk.Fn()),
      WithEvict([&](const std::string& k, const int&) { evicted.push_back(k); }));
  std::int64_t t = clk.now;
  c.Set("k", 1);
  clk.now = t + 599;
  EXPECT_EQ(c.Get("k"), 1);
  // An entry lives for less than its age: it is readable at t + 599 and expired at exactly t +
  // 600. The Get in between did not renew it.
  clk.now = t + 600;
  EXPECT_TRUE(c.Exist("k"));  // expired but not removed yet
  EXPECT_FALSE(c.Get("k"));
  EXPECT_FALSE(c.Exist("k"));
  EXPECT_EQ(evicted, std::vector<std::string>{"k"});
}

TEST(LruCache, PurgeAfterStoreStopsAtFirstLiveEntry) {
  FakeClock clk;
  LruCache<int, int> c(WithAge(10), WithClock(clk.Fn()));
  c.Set(1, 1);
  clk.now += 5;
  c.Set(2, 2);
  c.Set(3, 3);
  EXPECT_TRUE(c.Get(1));  // 1 moves behind 2 and 3 in recency
  clk.now += 6;           // 1 is now expired but not at the front
  // Entry 1 expired at second 10 and it is second 11, but the purge meets entry 2 first, which
  // lives until 15, and stops there.
  c.Set(4, 4);
  EXPECT_TRUE(c.Exist(1));
  clk.now += 5;  // 2 and 3 expire too: the store purges the front run
  // At second 16 the purge removes 2, 3 and then 1, and stops at 4, which lives until 21.
  c.Set(5, 5);
  EXPECT_FALSE(c.Exist(2));
  EXPECT_FALSE(c.Exist(3));
  EXPECT_FALSE(c.Exist(1));
  EXPECT_TRUE(c.Exist(4));
}

TEST(LruCache, UpdateAgeOnGetAndStale) {
  FakeClock clk;
  LruCache<int, int> renew(WithAge(10), WithUpdateAgeOnGet(), WithClock(clk.Fn()));
  renew.Set(1, 1);
  // Five steps of 9 seconds make 45, far beyond the age of 10, so the entry survives only because
  // each Get restarts its age.
  for (int i = 0; i < 5; ++i) {
    clk.now += 9;
    ASSERT_TRUE(renew.Get(1)) << i;
  }
  clk.now += 10;
  EXPECT_FALSE(renew.Get(1));

  LruCache<int, int> stale(WithAge(10), WithStale(true), WithClock(clk.Fn()));
  std::int64_t t = clk.now;
  stale.Set(1, 7);
  clk.now += 1000;
  // A stale read returns the expired value with its original expiry, t + 10, although the clock
  // stands at t + 1000.
  auto got = stale.GetWithExpire(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, 7);
  EXPECT_EQ(got->second, TimePoint(std::chrono::seconds(t + 10)));

  LruCache<int, int> plain;
  plain.SetWithExpire(1, 1, TimePoint(std::chrono::seconds(42)));
  EXPECT_EQ(plain.GetWithExpire(1)->second, TimePoint(std::chrono::seconds(42)));
  EXPECT_FALSE(plain.GetWithExpire(2));
}

TEST(LruCache, ComputeAndGetOrStore) {
  FakeClock clk;
  LruCache<int, int> c(WithAge(10), WithClock(clk.Fn()));
  // The callback returns the new value and a delete flag; deleting an absent key stores nothing.
  auto del = c.Compute(1, [](const int&, bool loaded) {
    EXPECT_FALSE(loaded);
    return std::pair{0, true};
  });
  EXPECT_FALSE(del.second);
  EXPECT_FALSE(c.Exist(1));

  // For an absent key the old value is 0, so the first bump gives 1.
  auto bump = [](const int& old, bool) { return std::pair{old + 1, false}; };
  EXPECT_EQ(c.Compute(1, bump), std::pair(1, true));
  clk.now += 8;
  EXPECT_EQ(c.Compute(1, bump), std::pair(2, true));  // renews the expiry
  clk.now += 8;
  // Sixteen seconds have passed since the first store, so this succeeds only through the renewal
  // by the second Compute.
  EXPECT_EQ(c.Get(1), 2);
  EXPECT_EQ(c.Compute(1, [](const int&, bool) { return std::pair{0, true}; }), std::pair(0, false));
  EXPECT_FALSE(c.Exist(1));

  int made = 0;
  auto make = [&] { return ++made * 100; };
  EXPECT_EQ(c.GetOrStore(5, make), std::pair(100, false));
  // The stored 100 is returned without calling make again, which would have given 200.
  EXPECT_EQ(c.GetOrStore(5, make), std::pair(100, true));
  EXPECT_EQ(made, 1);
}

TEST(LruCache, CloneToCopiesOrderAndIsIndependent) {
  LruCache<int, int> src(WithSize(3));
  LruCache<int, int> dst(WithSize(3));
  // Key 9 shows that cloning replaces the target's contents rather than merging into them.
  dst.Set(9, 9);
  src.Set(1, 1);
  src.Set(2, 2);
  src.Set(3, 3);
  src.Get(1);  // order 2, 3, 1
  src.CloneTo(dst);
  src.Set(4, 4);
  EXPECT_FALSE(dst.Exist(9));
  EXPECT_FALSE(dst.Exist(4));
  dst.Set(5, 5);  // evicts the clone's oldest, 2
  EXPECT_FALSE(dst.Exist(2));
  EXPECT_TRUE(dst.Exist(1));
  EXPECT_TRUE(dst.Exist(3));
}

}  // namespace
}  // namespace veyra::lru
