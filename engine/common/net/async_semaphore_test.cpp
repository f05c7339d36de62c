/*
 * Checks that semaphore slots pass to waiters in arrival order and that a cancelled waiter leaves
 * no trace. Tasks are combined with && and ||, and a polling helper makes sure they are queued
 * before the next step.
 */
#include "engine/common/net/async_semaphore.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace asio::experimental::awaitable_operators;

// Yields until `n` tasks wait for a slot.
Task<void> untilWaiting(AsyncSemaphore& s, std::size_t n) {
  // Posting to the executor between checks lets the other tasks run; a plain loop would block them
  // on a single thread.
  auto ex = co_await asio::this_coro::executor;
  while (s.Waiting() < n) co_await asio::post(ex, asio::use_awaitable);
}

TEST(AsyncSemaphore, SlotsGoToWaitersInArrivalOrder) {
  runtime::RunSync([]() -> Task<void> {
    AsyncSemaphore s(co_await asio::this_coro::executor, 2);
    EXPECT_TRUE(co_await s.Acquire());
    EXPECT_TRUE(co_await s.Acquire());
    EXPECT_EQ(s.Free(), 0u);
    std::vector<int> order;
    auto waiter = [](AsyncSemaphore& s, std::vector<int>& order, int i) -> Task<void> {
      if (co_await s.Acquire()) order.push_back(i);
    };
    auto releaser = [](AsyncSemaphore& s) -> Task<void> {
      // Releasing before both tasks are queued would only raise the free count. Here two releases
      // serve the waiters and the third leaves one slot free.
      co_await untilWaiting(s, 2);
      s.Release();
      s.Release();
      s.Release();
    };
    co_await (waiter(s, order, 1) && waiter(s, order, 2) && releaser(s));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(s.Free(), 1u);
  }());
}

TEST(AsyncSemaphore, ACancelledWaiterLeavesTheQueue) {
  runtime::RunSync([]() -> Task<void> {
    AsyncSemaphore s(co_await asio::this_coro::executor, 1);
    EXPECT_TRUE(co_await s.Acquire());
    // When the helper sees the queued waiter it finishes first, and || cancels the pending
    // Acquire.
    auto r = co_await (s.Acquire() || untilWaiting(s, 1));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_EQ(s.Waiting(), 0u);
    s.Release();
    EXPECT_EQ(s.Free(), 1u);
    EXPECT_TRUE(co_await s.Acquire());
    EXPECT_EQ(s.Free(), 0u);
  }());
}

}  // namespace
}  // namespace veyra::net
