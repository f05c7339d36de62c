#include "engine/common/net/pipe.h"

#include <gtest/gtest.h>

#include "engine/common/net/deadline_conn.h"
#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = constant::DeadlineClock;

TEST(Pipe, WriteCompletesWhenAllBytesAreRead) {
  runtime::RunSync([]() -> Task<void> {
    auto [a, b] = Pipe();
    std::vector<std::size_t> got;
    auto reader = [&]() -> Task<void> {
      std::byte buf[4];
      for (int i = 0; i < 3; ++i) {
        auto n = co_await b->Read(buf);
        if (n) got.push_back(*n);
      }
    };
    auto w = co_await (a->Write(Bytes("0123456789")) && reader());
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(*w, 10u);
    EXPECT_EQ(got, (std::vector<std::size_t>{4, 4, 2}));
    // A zero-length write is one offer, taken by one zero-length read.
    std::byte buf[4];
    auto both = co_await (a->Write({}) && b->Read(buf));
    EXPECT_TRUE(std::get<0>(both) && *std::get<0>(both) == 0u);
    EXPECT_TRUE(std::get<1>(both) && *std::get<1>(both) == 0u);
  }());
}

TEST(Pipe, CloseAndDeadlines) {
  runtime::RunSync([]() -> Task<void> {
    {
      auto [a, b] = Pipe();
      std::byte buf[4];
      // Close wakes a write that waits for a reader.
      auto closer = [&]() -> Task<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
        co_await t.async_wait(asio::use_awaitable);
        a->Close();
      };
      auto w = co_await (b->Write(Bytes("x")) && closer());
      EXPECT_TRUE(!w && w.error().Is(ErrClosedPipe()));
      auto r = co_await a->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "io: read/write on closed pipe");
      r = co_await b->Read(buf);
      EXPECT_TRUE(!r && r.error().Is(ErrEOF()));
      for (auto* end : {a.get(), b.get()}) {
        auto wr = co_await end->Write(Bytes("x"));
        EXPECT_TRUE(!wr && wr.error().Is(ErrClosedPipe()));
      }
    }
    {
      auto [a, b] = Pipe();
      a->SetWriteDeadline(Clock::now() - 1s);
      auto w = co_await a->Write(Bytes("x"));
      CO_ASSERT_FALSE(w);
      EXPECT_EQ(w.error().Message(), "write pipe: i/o timeout");
      EXPECT_TRUE(w.error().Is(ErrTimeout()));
      std::byte buf[4];
      b->SetReadDeadline(Clock::now() + 10ms);
      auto r = co_await b->Read(buf);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "read pipe: i/o timeout");
      // A cleared deadline: the pipe works again.
      a->SetWriteDeadline({});
      b->SetReadDeadline({});
      auto both = co_await (a->Write(Bytes("ok")) && b->Read(buf));
      EXPECT_TRUE(std::get<1>(both) && *std::get<1>(both) == 2u);
    }
  }());
}

TEST(DeadlineConn, TimedOutReadIsKeptForTheNextRead) {
  runtime::RunSync([]() -> Task<void> {
    auto [a, b] = Pipe();
    DeadlineConn c(std::move(b));
    std::byte big[10];
    // A deadline in the past fails at once and starts nothing.
    c.SetReadDeadline(Clock::now() - 1s);
    auto r = co_await c.Read(big);
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout()));
    EXPECT_FALSE(c.ReaderReplaceable());  // a deadline is in force
    c.SetReadDeadline(Clock::now() + 20ms);
    r = co_await c.Read(big);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "i/o timeout");
    EXPECT_FALSE(c.ReaderReplaceable());  // the background read is pending
    // Data arrives after the timeout; the background read takes all 10 bytes. (The pipe holds
    // nothing, so the write runs beside the reads: on a slow machine the deadline may have passed
    // before the background read started, and then the reads take the bytes directly.)
    c.SetReadDeadline({});
    std::byte small[4];
    std::string got;
    std::vector<std::size_t> sizes;
    auto reads = [&]() -> Task<void> {
      for (int i = 0; i < 3; ++i) {
        auto n = co_await c.Read(small);
        CO_ASSERT_TRUE(n);
        sizes.push_back(*n);
        got += Text(std::span(small, *n));
      }
    };
    auto w = co_await (a->Write(Bytes("0123456789")) && reads());
    CO_ASSERT_TRUE(w);
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_TRUE(c.ReaderReplaceable());
    // Idle without a deadline: reads go straight through.
    auto both = co_await (a->Write(Bytes("xy")) && c.Read(small));
    EXPECT_TRUE(std::get<1>(both) && *std::get<1>(both) == 2u);
  }());
}

TEST(DeadlineConn, DeadlineDuringDirectReadGoesToTheStream) {
  runtime::RunSync([]() -> Task<void> {
    auto [a, b] = Pipe();
    DeadlineConn c(std::move(b));
    std::byte buf[4];
    auto setter = [&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
      co_await t.async_wait(asio::use_awaitable);
      c.SetReadDeadline(Clock::now());  // the pipe's own deadline ends the blocked read
    };
    auto r = co_await (c.Read(buf) && setter());
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "read pipe: i/o timeout");
    EXPECT_TRUE(c.ReaderReplaceable());  // pass-through for good
  }());
}

TEST(DeadlineConn, NewDeadlineConnSkipsStreamsWithDeadlines) {
  auto [a, b] = Pipe();
  auto* raw = a.get();
  EXPECT_EQ(NewDeadlineConn(std::move(a)).get(), raw);
  auto d = NewDeadlineConn(std::make_unique<FakeStream>());
  auto* draw = d.get();
  EXPECT_NE(dynamic_cast<DeadlineConn*>(draw), nullptr);
  EXPECT_EQ(NewDeadlineConn(std::move(d)).get(), draw);
}

}  // namespace
}  // namespace veyra::net
