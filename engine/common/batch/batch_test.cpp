/*
 * Runs whole batches to their end inside RunSync. In each test a coroutine creates the batch,
 * starts tasks with Go where it has some, awaits Wait and returns the outcome, which is then
 * checked outside. The cases cover the concurrency limit, the first failure with its cancellation,
 * an empty batch and a task that throws.
 */
#include "engine/common/batch/batch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>

#include "engine/common/runtime/sync.h"

namespace veyra::batch {
namespace {

namespace asio = boost::asio;
using context::Context;

TEST(Batch, ConcurrencyLimitHolds) {
  std::atomic<int> running = 0, peak = 0, ran = 0;
  auto err = runtime::RunSync([&]() -> asio::awaitable<std::optional<Error>> {
    auto [b, ctx] = New<bool>(Context::Background(), WithConcurrencyNum(2));
    for (int i = 0; i < 5; ++i)
      b.Go(std::to_string(i), [&]() -> asio::awaitable<veyra::Result<bool>> {
        int now = ++running;
        int p = peak.load();
        // Raises peak to now unless a higher value is already there. A failed exchange reloads p,
        // so the loop ends once p is at least now.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Give the other tasks every chance to run alongside.
        for (int k = 0; k < 50; ++k) co_await asio::post(asio::use_awaitable);
        --running;
        ++ran;
        co_return true;
      });
    co_return co_await b.Wait();
  }());
  EXPECT_FALSE(err);
  EXPECT_EQ(ran, 5);
  // Two tokens keep the peak at 2 or below. Whether two tasks really overlap is up to scheduling,
  // so the lower bound is only 1.
  EXPECT_LE(peak, 2);
  EXPECT_GE(peak, 1);
}

TEST(Batch, FirstFailureWinsAndCancelsAtOnce) {
  std::atomic<bool> sawCancel = false;
  auto [err, ctxDone] =
      runtime::RunSync([&]() -> asio::awaitable<std::pair<std::optional<Error>, bool>> {
        auto [b, ctx] = New<int>(Context::Background());
        b.Go("slow", [&, ctx = ctx]() -> asio::awaitable<veyra::Result<int>> {
          co_await ctx.Wait();  // ends only because the other task failed
          sawCancel = true;
          // Returned after "fast" has been recorded, because the cancellation that ends the wait
          // follows the recording; this second error is dropped.
          co_return Unexpected("slow failed");
        });
        b.Go("fast",
             []() -> asio::awaitable<veyra::Result<int>> { co_return Unexpected("fast failed"); });
        b.Go("fine", []() -> asio::awaitable<veyra::Result<int>> { co_return 1; });
        auto e = co_await b.Wait();
        co_return std::pair{e, ctx.Done()};
      }());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Key, "fast");
  EXPECT_EQ(err->Err.Message(), "fast failed");
  EXPECT_TRUE(sawCancel);
  EXPECT_TRUE(ctxDone);
}

TEST(Batch, EmptyBatchAndThrowingTask) {
  auto [err, done] =
      runtime::RunSync([]() -> asio::awaitable<std::pair<std::optional<Error>, bool>> {
        auto [b, ctx] = New<int>(Context::Background());
        auto e = co_await b.Wait();
        co_return std::pair{e, ctx.Done()};
      }());
  EXPECT_FALSE(err);
  EXPECT_TRUE(done);

  auto thrown = runtime::RunSync([]() -> asio::awaitable<std::optional<Error>> {
    auto [b, ctx] = New<int>(Context::Background(), WithConcurrencyNum(1));
    b.Go("t", []() -> asio::awaitable<veyra::Result<int>> {
      throw std::runtime_error("bad task");
      // Never reached, but it makes the lambda a coroutine, so the exception surfaces when the
      // task is awaited.
      co_return 0;
    });
    co_return co_await b.Wait();
  }());
  ASSERT_TRUE(thrown);
  EXPECT_EQ(thrown->Key, "t");
  EXPECT_EQ(thrown->Err.Message(), "bad task");
}

}  // namespace
}  // namespace veyra::batch
