/*
 * Tests how cancellation spreads from parent to child, how a deadline cuts a waiting coroutine
 * short, and how OnDone registrations behave. Callbacks run inside the cancel call, so their
 * effects are checked right after it without waiting.
 */
#include "engine/context/context.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <atomic>

#include "engine/common/runtime/sync.h"
#include "engine/context/await.h"

namespace veyra::context {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Context::Background());
  auto [child, cancelChild] = WithCancel(parent);
  int key = 0;
  Context valued = WithValue(child, &key, 42);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(valued.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Err().Is(ErrCanceled()));
  EXPECT_EQ(*valued.ValueAs<int>(&key), 42);

  auto [other, cancelOther] = WithCancel(parent);
  std::atomic<int> fired = 0;
  // The value context is a temporary, but the callback is stored on the node of other, so it
  // outlives that temporary.
  auto reg = WithValue(other, &key, 1).OnDone([&] { ++fired; });
  cancelParent();
  EXPECT_TRUE(other.Done());
  EXPECT_EQ(fired, 1);
  EXPECT_TRUE(Context::Background().Err().IsNil());
}

TEST(Context, DeadlineCancelsAWait) {
  // The 20 ms deadline must beat the 10 s timer; had slow() finished, r would hold 1 and
  // ASSERT_FALSE would fail.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 20ms);
  auto r = runtime::RunSync([](Context c) -> asio::awaitable<Result<int>> {
    auto slow = []() -> asio::awaitable<Result<int>> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10s);
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return 1;
    };
    co_return co_await WithContext<int>(c, slow());
  }(ctx));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(ctx.Deadline().has_value());
}

TEST(Context, UnregisteredCallbackNeverRuns) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx.OnDone([&] { ran = true; }); }
  // The registration went out of scope before this call and took the callback with it, so ran must
  // stay false.
  cancel();
  EXPECT_FALSE(ran);
  bool late = false;
  auto reg = ctx.OnDone([&] { late = true; });  // already done: runs at once
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace veyra::context
