#include "engine/transport/anytls/pipe/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <thread>

#include "engine/common/runtime/sync.h"
#include "engine/transport/anytls/pipe/deadline.h"

namespace veyra::transport::anytls::pipe {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using constant::Task;
using Clock = constant::DeadlineClock;

#define CO_ASSERT_TRUE(c)                  \
  if (!(c)) {                              \
    ADD_FAILURE() << "expected true: " #c; \
    co_return;                             \
  } else                                   \
    (void)0

std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span(s.data(), s.size()));
}

// Lets every other ready task run once, so a peer's read or write is waiting when it returns.
Task<void> Yield(int times = 20) {
  for (int i = 0; i < times; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

template <class T>
void RunTask(T fn) {
  runtime::RunSync(fn());
}

TEST(AnytlsPipe, ShortReadsTakeOneWriteInPieces) {
  RunTask([]() -> Task<void> {
    auto [r, w] = Pipe();
    std::vector<std::size_t> got;
    std::string text;
    auto reader = [](PipeReader r, std::vector<std::size_t>& got, std::string& text) -> Task<void> {
      std::byte buf[4];
      while (text.size() < 10) {
        auto n = co_await r.Read(buf);
        if (!n) break;
        got.push_back(*n);
        text.append(reinterpret_cast<const char*>(buf), *n);
      }
    };
    auto res = co_await (w.Write(Bytes("0123456789")) && reader(r, got, text));  // WriteResult
    EXPECT_EQ(res.n, 10u);
    EXPECT_TRUE(res.err.IsNil());
    EXPECT_EQ(got, (std::vector<std::size_t>{4, 4, 2}));
    EXPECT_EQ(text, "0123456789");
    // An empty write waits for one reader.
    std::byte buf[4];
    auto both = co_await (w.Write({}) && r.Read(buf));
    EXPECT_TRUE(std::get<0>(both).err.IsNil());
    EXPECT_TRUE(std::get<1>(both) && *std::get<1>(both) == 0u);
  });
}

TEST(AnytlsPipe, ReadDeadline) {
  RunTask([]() -> Task<void> {
    auto [r, w] = Pipe();
    std::byte buf[4];
    // A past deadline fails a waiting read at once.
    auto setter = [](PipeReader r) -> Task<void> {
      co_await Yield();
      EXPECT_TRUE(r.SetReadDeadline(Clock::now() - 1s));
    };
    auto got = co_await (r.Read(buf) && setter(r));
    CO_ASSERT_TRUE(!got);
    EXPECT_TRUE(got.error() == ErrTimeout());
    EXPECT_EQ(got.error().Message(), "i/o timeout");
    // Still passed for the next read, which fails without waiting.
    got = co_await r.Read(buf);
    EXPECT_TRUE(!got && got.error() == ErrTimeout());
    // The zero time lets reads wait again; a write then reaches them.
    EXPECT_TRUE(r.SetReadDeadline({}));
    auto again = co_await (r.Read(buf) && w.Write(Bytes("ab")));
    EXPECT_TRUE(std::get<0>(again) && *std::get<0>(again) == 2u);
    // A future deadline fires on its timer.
    EXPECT_TRUE(r.SetReadDeadline(Clock::now() + 20ms));
    got = co_await r.Read(buf);
    EXPECT_TRUE(!got && got.error() == ErrTimeout());
    // A write deadline ends a write that no one reads, with nothing written.
    EXPECT_TRUE(w.SetWriteDeadline(Clock::now() + 20ms));
    auto wr = co_await w.Write(Bytes("x"));
    EXPECT_EQ(wr.n, 0u);
    EXPECT_TRUE(wr.err == ErrTimeout());
  });
}

TEST(AnytlsPipe, Close) {
  RunTask([]() -> Task<void> {
    {
      // Closing the reading end: a blocked write returns its count and the closed-pipe error.
      auto [r, w] = Pipe();
      auto reader = [](PipeReader r) -> Task<void> {
        std::byte buf[3];
        auto n = co_await r.Read(buf);
        EXPECT_TRUE(n && *n == 3u);
        r.Close();
      };
      auto res = co_await (w.Write(Bytes("0123456789")) && reader(r));
      EXPECT_EQ(res.n, 3u);
      EXPECT_TRUE(res.err == ErrClosedPipe());
      std::byte buf[4];
      auto n = co_await r.Read(buf);
      CO_ASSERT_TRUE(!n);
      EXPECT_EQ(n.error().Message(), "io: read/write on closed pipe");
      EXPECT_TRUE((co_await w.Write(Bytes("x"))).err == ErrClosedPipe());
      // Deadlines cannot be set on a closed pipe.
      EXPECT_TRUE(r.SetReadDeadline({}).error() == ErrClosedPipe());
      EXPECT_TRUE(w.SetWriteDeadline({}).error() == ErrClosedPipe());
    }
    {
      // Closing the writing end: a blocked read gets end of stream; a second close keeps the
      // first cause.
      auto [r, w] = Pipe();
      auto closer = [](PipeWriter w) -> Task<void> {
        co_await Yield();
        w.Close();
      };
      std::byte buf[4];
      auto n = co_await (r.Read(buf) && closer(w));
      EXPECT_TRUE(!n && n.error() == ErrEOF());
      w.Close();
      n = co_await r.Read(buf);
      EXPECT_TRUE(!n && n.error() == ErrEOF());
      // The reader's own close makes its reads fail with the closed-pipe error.
      r.Close();
      n = co_await r.Read(buf);
      EXPECT_TRUE(!n && n.error() == ErrClosedPipe());
      EXPECT_TRUE((co_await w.Write(Bytes("x"))).err == ErrClosedPipe());
    }
  });
}

TEST(AnytlsPipe, WritersTakeTurns) {
  RunTask([]() -> Task<void> {
    auto [r, w] = Pipe();
    auto reader = [](PipeReader r, std::string& out) -> Task<void> {
      std::byte buf[2];
      while (out.size() < 12) {
        auto n = co_await r.Read(buf);
        if (!n) co_return;
        out.append(reinterpret_cast<const char*>(buf), *n);
      }
    };
    auto writer = [](PipeWriter w, std::string_view s, WriteResult& res) -> Task<void> {
      res = co_await w.Write(Bytes(s));
    };
    std::string out;
    WriteResult a, b;
    co_await (writer(w, "aaaaaa", a) && writer(w, "bbbbbb", b) && reader(r, out));
    EXPECT_TRUE(a.err.IsNil() && b.err.IsNil());
    // One write's bytes are never interleaved with another's.
    EXPECT_TRUE(out == "aaaaaabbbbbb" || out == "bbbbbbaaaaaa") << out;
  });
}

TEST(AnytlsPipe, DeadlineStates) {
  RunTask([]() -> Task<void> {
    PipeDeadline d(co_await asio::this_coro::executor);
    EXPECT_FALSE(d.Passed());
    d.Set(Clock::now() - 1ms);
    EXPECT_TRUE(d.Passed());
    co_await d.Wait();  // passed: returns at once
    d.Set({});
    EXPECT_FALSE(d.Passed());
    d.Set(Clock::now() + 10ms);
    EXPECT_FALSE(d.Passed());
    co_await d.Wait();
    EXPECT_TRUE(d.Passed());
    // A timer that fired before Set runs can no longer pass the new deadline.
    d.Set(Clock::now() + 1ms);
    asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
    // This task holds the strand, so the expired timer's action is queued behind it, not run.
    std::this_thread::sleep_for(3ms);
    d.Set({});
    EXPECT_FALSE(d.Passed());
    co_await t.async_wait(asio::use_awaitable);
    co_await Yield();
    EXPECT_FALSE(d.Passed());
  });
}

}  // namespace
}  // namespace veyra::transport::anytls::pipe
