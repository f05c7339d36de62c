/*
 * Drives Group<int> through Do, DoAsync and DoChan, with one key shared by several callers.
 * Coroutine tests hold the run open on a Signal, so the others join it before it ends, and then
 * compare run counts, outcomes and Shared flags. The last tests cover stored results, a run led by
 * a plain thread and a run whose coroutine is destroyed while suspended.
 */
#include "engine/common/singleflight/singleflight.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

namespace veyra::singleflight {
namespace {

namespace asio = boost::asio;

// Coroutines on one thread: poll() runs everything until all wait on `release`.
class GroupTest : public ::testing::Test {
 protected:
  // g, out and threw are captured by reference and must outlive io_.run(); fn is copied into the
  // coroutine.
  template <class F>
  void SpawnDo(Group<int>& g, F fn, std::vector<Result<int>>& out, int& threw) {
    asio::co_spawn(
        io_,
        [&g, fn, &out, &threw]() -> asio::awaitable<void> {
          try {
            out.push_back(co_await g.DoAsync("k", fn));
          } catch (const std::runtime_error&) {
            ++threw;
          }
        },
        asio::detached);
  }
  asio::io_context io_;
  // Declared after io_, so it is destroyed first: a waker left in it holds a channel of that
  // context.
  Signal release_;
  int runs_ = 0;
};

TEST_F(GroupTest, ConcurrentCallsRunOnceAndAllShare) {
  Group<int> g;
  std::vector<Result<int>> out;
  int threw = 0;
  auto fn = [this]() -> asio::awaitable<veyra::Result<int>> {
    ++runs_;
    co_await release_.AsyncWait();
    co_return 42;
  };
  for (int i = 0; i < 10; ++i) SpawnDo(g, fn, out, threw);
  io_.poll();
  release_.Set();
  io_.run();
  EXPECT_EQ(runs_, 1);
  ASSERT_EQ(out.size(), 10u);
  for (auto& r : out) {
    EXPECT_EQ(r.Val, 42);
    EXPECT_TRUE(r.Err.IsNil());
    EXPECT_TRUE(r.Shared);
  }
  // Nothing kept: a lone later call runs again and is not shared.
  auto lone = g.Do("k", [] { return veyra::Result<int>(7); });
  EXPECT_EQ(lone.Val, 7);
  EXPECT_FALSE(lone.Shared);
}

TEST_F(GroupTest, ThrownFailureReachesEveryWaiterAndFreesTheKey) {
  Group<int> g;
  std::vector<Result<int>> out;
  int threw = 0;
  auto fn = [this]() -> asio::awaitable<veyra::Result<int>> {
    ++runs_;
    co_await release_.AsyncWait();
    throw std::runtime_error("boom");
  };
  for (int i = 0; i < 3; ++i) SpawnDo(g, fn, out, threw);
  // The coroutines spawned above start only inside poll(), so this call registers the key first
  // and its task runs fn; the three DoAsync callers join it.
  auto q = g.DoChan(io_.get_executor(), "k", fn);
  io_.poll();
  release_.Set();
  io_.run();
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(threw, 3);
  ASSERT_TRUE(q->Ready());
  auto r = q->Receive();
  EXPECT_EQ(r.Err.Message(), "boom");
  ASSERT_NE(r.Err.As<PanicError>(), nullptr);
  EXPECT_TRUE(r.Shared);

  // Plain threads: the exception reaches the caller, and the key runs again afterwards.
  EXPECT_THROW(g.Do("k", []() -> veyra::Result<int> { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(g.Do("k", [] { return veyra::Result<int>(1); }).Val, 1);
}

TEST_F(GroupTest, DoChanDeliversToEveryQueue) {
  Group<int> g;
  auto fn = [this]() -> asio::awaitable<veyra::Result<int>> {
    ++runs_;
    co_await release_.AsyncWait();
    co_return Unexpected("failed");
  };
  std::vector<std::shared_ptr<ResultQueue<int>>> qs;
  // DoChan registers the key before it returns, so the second and third calls join at once, before
  // the context has run.
  for (int i = 0; i < 3; ++i) qs.push_back(g.DoChan(io_.get_executor(), "k", fn));
  io_.poll();
  EXPECT_FALSE(qs[0]->Ready());
  release_.Set();
  io_.run();
  EXPECT_EQ(runs_, 1);
  for (auto& q : qs) {
    auto r = q->Receive();
    EXPECT_EQ(r.Err.Message(), "failed");
    EXPECT_TRUE(r.Shared);
  }
}

TEST(Group, StoredResultsUntilForget) {
  Group<int> g(true);
  int runs = 0;
  auto fn = [&] { return veyra::Result<int>(++runs); };
  auto first = g.Do("k", fn);
  // Nobody had joined when the first run completed; a caller answered from the kept call gets
  // Shared set by Joined.
  EXPECT_FALSE(first.Shared);
  auto second = g.Do("k", fn);
  EXPECT_EQ(second.Val, 1);
  EXPECT_TRUE(second.Shared);
  g.Forget("k");
  EXPECT_EQ(g.Do("k", fn).Val, 2);
  g.Reset();
  EXPECT_EQ(g.Do("k", fn).Val, 3);
  EXPECT_EQ(g.Do("other", fn).Val, 4);
}

TEST(Group, ThreadsJoinACallInFlight) {
  Group<int> g;
  Signal entered, release;
  std::atomic<int> runs = 0;
  std::thread leader([&] {
    g.Do("k", [&] {
      ++runs;
      entered.Set();
      release.Wait();
      return veyra::Result<int>(5);
    });
  });
  // Without this wait the DoChan below could come first and become the leader, and its task would
  // never start, as io is not run.
  entered.Wait();
  // The call is in flight: a DoChan joins it without running anything.
  asio::io_context io;
  auto q = g.DoChan(io.get_executor(), "k",
                    []() -> asio::awaitable<veyra::Result<int>> { co_return 0; });
  release.Set();
  // The leader's thread delivers to q from Lead, so io need not run.
  auto r = q->Receive();
  leader.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(r.Val, 5);
  EXPECT_TRUE(r.Shared);
}

TEST(Group, DestroyedRunStillAnswersItsWaiters) {
  Group<int> g;
  std::shared_ptr<ResultQueue<int>> q;
  {
    asio::io_context io;
    Signal never;  // goes before the context: its waker holds a channel of it
    q = g.DoChan(io.get_executor(), "k", [&]() -> asio::awaitable<veyra::Result<int>> {
      co_await never.AsyncWait();
      co_return 1;
    });
    io.poll();
    EXPECT_FALSE(q->Ready());
  }  // the frame goes with the context
  // Destroying the frame ran ~Finisher, which stored ErrEarlyExit, erased the key and delivered to
  // q.
  ASSERT_TRUE(q->Ready());
  EXPECT_EQ(q->Receive().Err, detail::ErrEarlyExit());
  EXPECT_EQ(g.Do("k", [] { return veyra::Result<int>(2); }).Val, 2);
}

}  // namespace
}  // namespace veyra::singleflight
