/*
 * Runs small groups of coroutine tasks through a picker and checks which result, which error and
 * which context state come out. Tasks are ordered by a signal or by waiting on the picker's
 * context rather than by sleeping. RunSync drives the coroutine and hands its values back to the
 * test body, where they are checked.
 */
#include "engine/common/picker/picker.h"

#include <gtest/gtest.h>

#include <atomic>

#include "engine/common/runtime/sync.h"
#include "engine/common/singleflight/signal.h"

namespace veyra::picker {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using context::Context;

TEST(Picker, FailureIsKeptWithoutCancellingAndSuccessWins) {
  singleflight::Signal failed;
  // Starts as true so that the check below fails if the second task never writes it.
  std::atomic<bool> doneAtSuccess = true;
  auto [got, err, ctxDone] =
      runtime::RunSync([&]() -> asio::awaitable<std::tuple<int, Error, bool>> {
        auto [p, ctx] = WithTimeout<int>(Context::Background(), 60s);
        p.Go([&]() -> asio::awaitable<veyra::Result<int>> {
          failed.Set();
          co_return Unexpected("first failed");
        });
        p.Go([&, ctx = ctx]() -> asio::awaitable<veyra::Result<int>> {
          // Holds the success back until the first task has signalled.
          co_await failed.AsyncWait();
          doneAtSuccess = ctx.Done();
          co_return 7;
        });
        p.Go([ctx = ctx]() -> asio::awaitable<veyra::Result<int>> {
          // Picker::Wait waits for losers too, so without the cancel that follows the first
          // success this task would hold it for the full 60 seconds.
          co_await ctx.Wait();  // the loser is told to stop
          co_return Unexpected(ctx.Err());
        });
        int v = co_await p.Wait();
        co_return std::tuple{v, p.Error(), ctx.Done()};
      }());
  EXPECT_EQ(got, 7);
  EXPECT_FALSE(doneAtSuccess);  // the failure did not end the context
  EXPECT_EQ(err.Message(), "first failed");
  EXPECT_TRUE(ctxDone);
}

TEST(Picker, TimeLimitEndsTasksWithEmptyResult) {
  auto start = std::chrono::steady_clock::now();
  auto [got, err] = runtime::RunSync([]() -> asio::awaitable<std::pair<int, Error>> {
    auto [p, ctx] = WithTimeout<int>(Context::Background(), 50ms);
    for (int i = 0; i < 3; ++i)
      p.Go([ctx = ctx]() -> asio::awaitable<veyra::Result<int>> {
        co_await ctx.Wait();
        co_return Unexpected(ctx.Err());
      });
    int v = co_await p.Wait();
    co_return std::pair{v, p.Error()};
  }());
  // No task succeeded, so Wait returns the value-initialized result, which is 0 for int.
  EXPECT_EQ(got, 0);
  EXPECT_TRUE(err.Is(ErrDeadlineExceeded()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(Picker, CloseCancelsEarly) {
  // No task is started: Close alone must end the context, long before its limit.
  auto [p, ctx] = WithTimeout<int>(Context::Background(), 60s);
  EXPECT_TRUE(p.Close().IsNil());
  EXPECT_TRUE(ctx.Err().Is(ErrCanceled()));
}

}  // namespace
}  // namespace veyra::picker
