/*
 * Checks the back-off arithmetic, the threshold at which guarded calls start to wait, and the
 * early end of a wait through its context. The threshold test swaps the timer for a recorder, so
 * it runs without sleeping and can inspect each requested duration. The last test uses the real
 * timer with waits far longer than its time limit.
 */
#include "engine/component/slowdown/slowdown.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/common/runtime/sync.h"

namespace veyra::component::slowdown {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Backoff, ForAttempt) {
  struct Case {
    nanoseconds min, max;
    double factor;
    bool jitter;
    double attempt;
    nanoseconds lo, hi;  // the result lies in [lo, hi]
  } cases[] = {
      {10ms, 1s, 2, false, 0, 10ms, 10ms},
      {10ms, 1s, 2, false, 3, 80ms, 80ms},
      {10ms, 1s, 2, false, 7, 1s, 1s},  // 1.28 s clamped
      {10ms, 1s, 2, true, 1, 10ms, 20ms},
      {10ms, 1s, 2, true, 2, 10ms, 40ms},
      {10ms, 1s, 2, true, 0, 10ms, 10ms},
      {2s, 1s, 2, true, 5, 1s, 1s},           // Min >= Max gives Max
      {0ns, 0ns, 0, false, 1, 200ms, 200ms},  // defaults 100 ms, 10 s, 2
      {0ns, 0ns, 0, false, 1e6, 10s, 10s},    // beyond int64 nanoseconds
      {10ms, 1s, 1.5, false, 2, 22500us, 22500us},
  };
  // The last row grows by 1.5 squared: 10 ms × 2.25 is 22.5 ms.
  for (const auto& c : cases) {
    Backoff b;
    b.Min = c.min;
    b.Max = c.max;
    b.Factor = c.factor;
    b.Jitter = c.jitter;
    // Repeated because jitter draws a new value each time; without it all 20 results are equal.
    for (int i = 0; i < 20; ++i) {
      auto d = b.ForAttempt(c.attempt);
      ASSERT_GE(d, c.lo) << c.attempt;
      ASSERT_LE(d, c.hi) << c.attempt;
    }
  }
  // An untouched Backoff uses the defaults, 100 ms doubled per attempt, and Reset returns it to
  // attempt 0.
  Backoff b;
  EXPECT_EQ(b.Duration(), 100ms);
  EXPECT_EQ(b.Duration(), 200ms);
  b.Reset();
  EXPECT_EQ(b.Duration(), 100ms);
}

// Records the waits instead of waiting.
struct Recorder {
  std::vector<nanoseconds> waits;
  // Nil by default, so the recorded wait succeeds; setting it makes later waits fail.
  Error fail;
  SlowDown::Sleeper Fn() {
    return [this](const context::Context&, nanoseconds d) -> asio::awaitable<Error> {
      waits.push_back(d);
      co_return fail;
    };
  }
};

TEST(SlowDown, WaitsFromTheTwelfthFailureOn) {
  Recorder rec;
  auto s = New(rec.Fn());
  int calls = 0;
  auto call = [&](bool ok) {
    return runtime::RunSync(
        Do(*s, context::Context::Background(), [&, ok]() -> asio::awaitable<Result<int>> {
          ++calls;
          if (ok) co_return 1;
          co_return Unexpected("dial failed");
        }));
  };
  // Do checks the count before the call, so the eleventh call still sees 10 failures and does not
  // wait.
  for (int i = 0; i < 11; ++i) ASSERT_FALSE(call(false));
  EXPECT_TRUE(rec.waits.empty());
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(call(false));
  ASSERT_EQ(rec.waits.size(), 10u);
  // Attempt 0 has no growth, which leaves jitter no room: the wait is exactly Min. The next two
  // may reach 20 and 40 ms.
  EXPECT_EQ(rec.waits[0], 10ms);
  EXPECT_LE(rec.waits[1], 20ms);
  EXPECT_LE(rec.waits[2], 40ms);
  for (auto w : rec.waits) {
    EXPECT_GE(w, 10ms);
    EXPECT_LE(w, 1s);
  }
  EXPECT_TRUE(call(true));  // waits once more, then resets both counters
  EXPECT_EQ(rec.waits.size(), 11u);
  // After the success it again takes 11 failures before a wait. The 10 ms recorded for the twelfth
  // shows that the back-off restarted too.
  for (int i = 0; i < 11; ++i) ASSERT_FALSE(call(false));
  EXPECT_EQ(rec.waits.size(), 11u);
  ASSERT_FALSE(call(false));
  EXPECT_EQ(rec.waits.back(), 10ms);

  // A wait that ends with the context's error skips the call.
  rec.fail = ErrCanceled();
  int before = calls;
  auto r = call(true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  EXPECT_EQ(calls, before);
}

// Covers a context cancelled before the wait and one that expires during it. The waits would be 60
// s and then 120 s, so finishing in under 30 s proves that neither ran to its end.
TEST(SlowDown, ContextEndsTheTimerWait) {
  Backoff b;
  b.Min = 60s;
  b.Max = 120s;
  SlowDown s(b);
  auto start = std::chrono::steady_clock::now();
  auto [ctx, cancel] = context::WithCancel(context::Context::Background());
  cancel();
  EXPECT_TRUE(runtime::RunSync(s.Wait(ctx)).Is(ErrCanceled()));
  auto [tctx, tcancel] = context::WithTimeout(context::Context::Background(), 20ms);
  EXPECT_TRUE(runtime::RunSync(s.Wait(tctx)).Is(ErrDeadlineExceeded()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

}  // namespace
}  // namespace veyra::component::slowdown
