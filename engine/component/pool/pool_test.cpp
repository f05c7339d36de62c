#include "engine/component/pool/pool.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/runtime/sync.h"

namespace veyra::component::pool {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A factory counting what it made, a clock moved by hand and a record of evictions.
struct ObjectPoolTest : ::testing::Test {
  int made = 0;
  std::vector<int> evicted;
  std::chrono::steady_clock::time_point now{std::chrono::hours(100)};

  Pool<int>::Factory Factory() {
    return [this](context::Context) -> asio::awaitable<Result<int>> { co_return 1000 + ++made; };
  }
  Clock Fn() {
    return [this] { return now; };
  }
  auto Evict() {
    return WithEvict([this](int v) { evicted.push_back(v); });
  }
  int Get(Pool<int>& p) { return *runtime::RunSync(p.Get()); }
};

TEST_F(ObjectPoolTest, FullIdleQueueEvictsTheNewcomer) {
  {
    Pool<int> p(Factory(), WithSize(10), Evict());
    for (int i = 0; i < 11; ++i) p.Put(i);
    EXPECT_EQ(evicted, std::vector<int>{10});
    EXPECT_EQ(Get(p), 0);  // oldest idle first
  }
  // The rest is evicted with the pool.
  EXPECT_EQ(evicted.size(), 10u);
  EXPECT_EQ(evicted.back(), 9);
}

TEST_F(ObjectPoolTest, AgeInWholeMilliseconds) {
  Pool<int> p(Factory(), WithAge(15000), WithClock(Fn()), Evict());
  auto t = now;
  p.Put(1);
  now = t + 999us;
  p.Put(2);
  now = t + 15000ms + 900us;  // 1 has idled 15000.9 ms: still fine
  EXPECT_EQ(Get(p), 1);
  p.Put(3);                   // put at the current time
  now = t + 15001ms + 999us;  // 2 idled 15001 ms: evicted, then 3 is returned
  EXPECT_EQ(Get(p), 3);
  EXPECT_EQ(evicted, std::vector<int>{2});
  p.Put(4);
  now += 20s;
  EXPECT_EQ(Get(p), 1001);  // all too old: the factory runs
  EXPECT_EQ(evicted, (std::vector<int>{2, 4}));
}

TEST_F(ObjectPoolTest, NoAgeLimitAndFactoryErrors) {
  Pool<int> p(Factory(), WithClock(Fn()));
  p.Put(7);
  now += 1000h;
  EXPECT_EQ(Get(p), 7);
  Pool<int> failing([](context::Context) -> asio::awaitable<Result<int>> {
    co_return Unexpected("dial failed");
  });
  auto r = runtime::RunSync(failing.Get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "dial failed");
}

}  // namespace
}  // namespace veyra::component::pool
