#include "engine/common/net/tcp_conn.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <optional>

#include <boost/asio/steady_timer.hpp>

#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Clock = constant::DeadlineClock;

Task<void> Sleep(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(TcpConn, TimedOutReadLosesNoBytes) {
  runtime::RunSync([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    std::byte buf[16];
    // A deadline in the past fails at once.
    p.b->SetReadDeadline(Clock::now() - 1s);
    auto r = co_await p.b->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout()));
    // A deadline that passes while waiting.
    p.b->SetReadDeadline(Clock::now() + 20ms);
    r = co_await p.b->Read(buf);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "i/o timeout");
    // Data arrives afterwards; the next read gets all of it.
    CO_ASSERT_TRUE(co_await p.a->Write(Bytes("hello")));
    p.b->SetReadDeadline({});
    r = co_await p.b->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Text(std::span(buf, *r)), "hello");
  }());
}

TEST(TcpConn, TryReadNeverWaits) {
  runtime::RunSync([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    std::byte buf[16];
    // Nothing in the socket: 0 at once.
    auto r = p.b->TryRead(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    CO_ASSERT_TRUE(co_await p.a->Write(Bytes("hi")));
    CO_ASSERT_TRUE(co_await p.b->WaitReadable());
    r = p.b->TryRead(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Text(std::span(buf, *r)), "hi");
    // A passed deadline fails even with nothing to read.
    p.b->SetReadDeadline(Clock::now() - 1s);
    r = p.b->TryRead(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout()));
    p.b->SetReadDeadline({});
    // End of stream after a half-close, and a closed connection.
    CO_ASSERT_TRUE(p.a->CloseWrite());
    CO_ASSERT_TRUE(co_await p.b->WaitReadable());
    r = p.b->TryRead(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF()));
    p.b->Close();
    r = p.b->TryRead(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrNetClosing()));
  }());
}

// With TCP_INQ a read tells whether it left the socket empty: bytes still queued, or an end of
// stream behind the last bytes, leave it not emptied; without the hint it is never known.
TEST(TcpConn, TryReadTellsWhenItEmptiedTheSocket) {
  runtime::RunSync([]() -> Task<void> {
    struct Case {
      const char* name;
      bool hint;
      bool endAfter;    // the writer half-closes behind its bytes
      std::size_t cap;  // read buffer size, for 6 bytes sent
      bool emptied;
    };
    const Case cases[] = {
        {"all read", true, false, 16, true},
        {"bytes left behind", true, false, 4, false},
        {"end of stream behind", true, true, 16, false},
        {"no hint", false, false, 16, false},
    };
    for (const auto& c : cases) {
      auto p = co_await MakeTcpPair(c.hint);
      CO_ASSERT_TRUE(co_await p.a->Write(Bytes("abcdef")));
      if (c.endAfter) CO_ASSERT_TRUE(p.a->CloseWrite());
      std::byte buf[16];
      CO_ASSERT_TRUE(co_await p.b->WaitReadable());
      if (c.endAfter) {
        // The end of stream is queued behind the bytes before the read.
        pollfd pf{p.b->NativeHandle(), POLLRDHUP, 0};
        CO_ASSERT_TRUE(::poll(&pf, 1, 5000) == 1);
      }
      bool emptied = !c.emptied;
      auto r = p.b->TryRead(std::span(buf, c.cap), &emptied);
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(*r, std::min<std::size_t>(6, c.cap)) << c.name;
      EXPECT_EQ(emptied, c.emptied) << c.name;
    }
  }());
}

TEST(TcpConn, NewDeadlineReachesPendingRead) {
  runtime::RunSync([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    std::byte buf[16];
    auto reader = [&]() -> Task<Result<std::size_t>> { co_return co_await p.b->Read(buf); };
    auto setter = [&]() -> Task<void> {
      co_await Sleep(10ms);
      p.b->SetReadDeadline(Clock::now());
    };
    auto r = co_await (reader() && setter());
    EXPECT_TRUE(!r && r.error().Is(ErrTimeout()));
  }());
}

// The armed timer of a wait is not moved for a later deadline; the wait looks again when it
// fires and keeps waiting.
TEST(TcpConn, DeadlineMovedLaterOrLiftedKeepsPendingReadWaiting) {
  for (bool lift : {false, true}) {
    runtime::RunSync([](bool lift) -> Task<void> {
      auto p = co_await MakeTcpPair();
      std::byte buf[16];
      p.b->SetReadDeadline(Clock::now() + 20ms);
      auto reader = [&]() -> Task<Result<std::size_t>> { co_return co_await p.b->Read(buf); };
      auto writer = [&]() -> Task<void> {
        co_await Sleep(5ms);
        p.b->SetReadDeadline(lift ? constant::Deadline() : Clock::now() + 1h);
        co_await Sleep(60ms);  // well past the first deadline
        (void)co_await p.a->Write(Bytes("late"));
      };
      auto r = co_await (reader() && writer());
      CO_ASSERT_TRUE(r);
      EXPECT_EQ(Text(std::span(buf, *r)), "late");
    }(lift));
  }
}

// A wait without a deadline lets go of the timer of an earlier one (a handshake bound); a
// deadline set afterwards still ends a wait, and a pending wait still gets its data.
TEST(TcpConn, DeadlineAfterLiftedOneStillFires) {
  runtime::RunSync([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    std::byte buf[16];
    for (int round = 0; round < 2; ++round) {
      p.b->SetReadDeadline(Clock::now() + 20ms);
      auto r = co_await p.b->Read(buf);
      EXPECT_TRUE(!r && r.error().Is(ErrTimeout())) << round;
      p.b->SetReadDeadline({});
      auto reader = [&]() -> Task<Result<std::size_t>> { co_return co_await p.b->Read(buf); };
      auto writer = [&]() -> Task<void> {
        co_await Sleep(30ms);
        (void)co_await p.a->Write(Bytes("ok"));
      };
      auto rr = co_await (reader() && writer());
      CO_ASSERT_TRUE(rr);
      EXPECT_EQ(Text(std::span(buf, *rr)), "ok");
    }
  }());
}

TEST(TcpConn, CloseWakesPendingOpsAndCloseWriteHalfCloses) {
  runtime::RunSync([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    std::byte buf[16];
    // Half-close: the peer reads end of stream and can still answer.
    CO_ASSERT_TRUE(p.a->CloseWrite());
    auto r = co_await p.b->Read(buf);
    EXPECT_TRUE(!r && r.error().Is(ErrEOF()));
    CO_ASSERT_TRUE(co_await p.b->Write(Bytes("late")));
    r = co_await p.a->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(*r, 4u);
    // Close from another coroutine ends a pending read.
    auto reader = [&]() -> Task<Result<std::size_t>> { co_return co_await p.a->Read(buf); };
    auto closer = [&]() -> Task<void> {
      co_await Sleep(10ms);
      p.a->Close();
      p.a->Close();  // idempotent
    };
    auto rr = co_await (reader() && closer());
    EXPECT_TRUE(!rr && rr.error().Is(ErrNetClosing()));
    EXPECT_EQ(p.a->NativeHandle(), -1);
    EXPECT_FALSE(co_await p.a->Write(Bytes("x")));
  }());
}

TEST(TcpConn, CancelledReadLosesNoBytes) {
  runtime::RunSync([]() -> Task<void> {
    auto p = co_await MakeTcpPair();
    std::byte buf[16];
    auto raced = co_await (p.b->Read(buf) || Sleep(10ms));
    EXPECT_EQ(raced.index(), 1u);
    CO_ASSERT_TRUE(co_await p.a->Write(Bytes("abc")));
    auto r = co_await p.b->Read(buf);
    CO_ASSERT_TRUE(r);
    EXPECT_EQ(Text(std::span(buf, *r)), "abc");
    EXPECT_EQ(p.a->LocalAddr()->String(), p.b->RemoteAddr()->String());
    EXPECT_EQ(p.a->LocalAddr()->Network(), "tcp");
  }());
}

// A wait that woke and looked again (a first deadline set while it waited) still hears the
// cancellation of the `||` race it is in, for Read and for WaitReadable.
TEST(TcpConn, WaitThatLookedAgainStillHearsCancellation) {
  for (bool read : {true, false}) {
    runtime::RunSync([](bool read) -> Task<void> {
      auto p = co_await MakeTcpPair();
      std::byte buf[16];
      std::optional<Result<void>> got;
      auto waiter = [&]() -> Task<void> {
        if (read) {
          auto r = co_await p.b->Read(buf);
          got = r ? Result<void>() : Result<void>(Unexpected(r.error()));
        } else {
          got = co_await p.b->WaitReadable();
        }
      };
      // Unheard, the race would end only once the deadline's timer woke the wait.
      const auto deadline = Clock::now() + 5s;
      auto other = [&]() -> Task<void> {
        co_await Sleep(5ms);
        p.b->SetReadDeadline(deadline);
        co_await Sleep(10ms);
      };
      auto raced = co_await (waiter() || other());
      EXPECT_EQ(raced.index(), 1u);
      EXPECT_LT(Clock::now(), deadline);
      CO_ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(!*got && got->error().Is(ErrCanceled())) << (*got ? "ready" : got->error().Message());
    }(read));
  }
}

}  // namespace
}  // namespace veyra::net
