/*
 * Checks Single<int> through plain calls under a hand-moved clock and through coroutines on one
 * io_context. The plain tests step the clock to see when an outcome is reused and when the
 * function runs again. The coroutine tests share one order: spawn the callers, poll until they are
 * suspended, set the Signal, then run the context to the end. Run counters and the collected
 * results tell who ran and who joined.
 */
#include "engine/common/singledo/singledo.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <stdexcept>

namespace veyra::singledo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Fn captures this, so the clock must stay in place and outlive the Single that holds the
// function.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  Single<int>::Clock Fn() {
    return [this] { return now; };
  }
};

TEST(Single, ReusesResultForItsPeriod) {
  FakeClock clk;
  Single<int> s(10s, clk.Fn());
  int runs = 0;
  auto fn = [&] { return veyra::Result<int>(++runs); };
  auto first = s.Do(fn);
  EXPECT_EQ(first.Val, 1);
  EXPECT_FALSE(first.Shared);
  clk.now += 5s;
  auto second = s.Do(fn);
  EXPECT_EQ(second.Val, 1);
  EXPECT_TRUE(second.Shared);
  clk.now += 6s;  // 11 s after the first run started
  EXPECT_EQ(s.Do(fn).Val, 2);
  // The clock stands still after run 2, so a third run here can come only from Reset.
  s.Reset();
  EXPECT_EQ(s.Do(fn).Val, 3);
}

TEST(Single, ErrorsAreReusedButThrownFailuresAreNot) {
  FakeClock clk;
  Single<int> s(10s, clk.Fn());
  int runs = 0;
  EXPECT_THROW(s.Do([&]() -> veyra::Result<int> {
    ++runs;
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // The failed run left nothing in progress and nothing kept.
  auto err = s.Do([&]() -> veyra::Result<int> {
    ++runs;
    return Unexpected("down");
  });
  EXPECT_EQ(err.Err.Message(), "down");
  // At 9 s the returned error is still inside its 10 s period, so the next lambda is not called
  // and runs stays at 2: one throw, one error.
  clk.now += 9s;
  auto again = s.Do([&] { return veyra::Result<int>(++runs); });
  EXPECT_EQ(again.Err.Message(), "down");
  EXPECT_TRUE(again.Shared);
  EXPECT_EQ(runs, 2);
}

TEST(Single, WaitersOfARunGetItsOutcome) {
  FakeClock clk;
  Single<int> s(10s, clk.Fn());
  asio::io_context io;
  // Held by pointer because a Signal is one-shot: the second round needs a fresh one.
  auto release = std::make_unique<singleflight::Signal>();
  int runs = 0, threw = 0;
  std::vector<Result<int>> out;
  // fail is copied into the coroutine's lambda, since this parameter is gone by the time the
  // coroutine resumes.
  auto spawn = [&](bool fail) {
    asio::co_spawn(
        io,
        [&, fail]() -> asio::awaitable<void> {
          try {
            out.push_back(co_await s.DoAsync([&]() -> asio::awaitable<veyra::Result<int>> {
              ++runs;
              co_await release->AsyncWait();
              if (fail) throw std::runtime_error("boom");
              co_return 9;
            }));
          } catch (const std::runtime_error&) {
            ++threw;
          }
        },
        asio::detached);
  };
  for (int i = 0; i < 3; ++i) spawn(true);
  io.poll();
  release->Set();
  io.run();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(threw, 3);

  // After run() has emptied the context it is stopped, and poll() would do nothing without
  // restart().
  io.restart();
  release = std::make_unique<singleflight::Signal>();
  for (int i = 0; i < 3; ++i) spawn(false);
  io.poll();
  release->Set();
  io.run();
  EXPECT_EQ(runs, 2);
  ASSERT_EQ(out.size(), 3u);
  // The caller whose function ran reports false here even though two others joined; Group would
  // report true to it.
  EXPECT_FALSE(out[0].Shared);
  EXPECT_TRUE(out[1].Shared);
  EXPECT_EQ(out[2].Val, 9);
}

// A run whose function holds its state in captures (named: see DoAsync), and a caller that drops
// its own references while the run is suspended.
TEST(Single, CapturingCoroutineLambdaKeepsItsState) {
  Single<int> s(0s);
  asio::io_context io;
  auto release = std::make_unique<singleflight::Signal>();
  std::vector<Result<int>> out;
  for (int i = 0; i < 3; ++i) {
    auto state = std::make_shared<std::vector<int>>(100, 7);
    asio::co_spawn(
        io,
        [&s, &out, &release, state]() mutable -> asio::awaitable<void> {
          auto fn = [state, sig = release.get()]() -> asio::awaitable<veyra::Result<int>> {
            co_await sig->AsyncWait();
            co_return (*state)[99];
          };
          out.push_back(co_await s.DoAsync(fn));
        },
        asio::detached);
  }
  io.poll();
  release->Set();
  io.run();
  ASSERT_EQ(out.size(), 3u);
  for (const auto& r : out) EXPECT_EQ(r.Val, 7);
}

// state is a by-value parameter and so lives in the coroutine frame, while s and sig must outlive
// the run on their own.
asio::awaitable<Result<int>> ByValue(Single<int>& s, std::shared_ptr<std::vector<int>> state,
                                     singleflight::Signal* sig) {
  auto fn = [state, sig]() -> asio::awaitable<veyra::Result<int>> {
    co_await sig->AsyncWait();
    co_return (*state)[99];
  };
  co_return co_await s.DoAsync(fn);
}

TEST(Single, SpawnedCoroutineWithSharedPointerParameter) {
  Single<int> s(0s);
  asio::io_context io;
  singleflight::Signal release;
  std::vector<int> out;
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(io, ByValue(s, std::make_shared<std::vector<int>>(100, 7), &release),
                   [&](std::exception_ptr, Result<int> r) { out.push_back(r.Val); });
  io.poll();
  release.Set();
  io.run();
  EXPECT_EQ(out, (std::vector<int>{7, 7, 7}));
}

}  // namespace
}  // namespace veyra::singledo
