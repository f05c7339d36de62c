#include "engine/common/net/relay.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/common/net/buffered_conn.h"
#include "engine/common/net/pipe.h"
#include "engine/common/net/test_util.h"

namespace veyra::net {
namespace {

using namespace testing;
using namespace asio::experimental::awaitable_operators;

// A layer that never lets a copier pass, so the relay has to copy through buffers.
class Opaque : public StreamWrapper {
 public:
  using StreamWrapper::StreamWrapper;
};

Task<void> SendAll(constant::Stream& s, std::size_t n, char fill) {
  std::string chunk(7000, fill);
  while (n > 0) {
    std::size_t k = std::min(n, chunk.size());
    auto w = co_await s.Write(Bytes(std::string_view(chunk).substr(0, k)));
    if (!w) co_return;
    n -= k;
  }
}

enum class Wrap { kNone, kBufferedWithReadAhead, kOpaque };

TEST(Relay, HalfCloseCarriedAcrossAndEveryByteArrives) {
  for (Wrap wrap : {Wrap::kNone, Wrap::kBufferedWithReadAhead, Wrap::kOpaque}) {
    runtime::RunSync([wrap]() -> Task<void> {
      auto l = co_await MakeTcpPair();  // l.a is the client, l.b the relay's left side
      auto r = co_await MakeTcpPair();  // r.a is the relay's right side, r.b the server
      constexpr std::size_t kUp = 3 << 20, kDown = 1 << 20;
      std::string head;
      constant::StreamPtr left = std::move(l.b);
      constant::StreamPtr right = std::move(r.a);
      if (wrap == Wrap::kBufferedWithReadAhead) {
        head = "early";
        co_await l.a->Write(Bytes(head));
        auto bc = NewBufferedConn(std::move(left));
        auto p = co_await bc->Peek(head.size());
        EXPECT_TRUE(p);
        left = std::move(bc);
      } else if (wrap == Wrap::kOpaque) {
        left = std::make_unique<Opaque>(std::move(left));
        right = std::make_unique<Opaque>(std::move(right));
      }
      std::string atServer, atClient;
      auto client = [&]() -> Task<void> {
        co_await (SendAll(*l.a, kUp / 2, 'u') && [&]() -> Task<void> {
          atClient = co_await ReadAll(*l.a);  // the server half-closed: end of stream here
        }());
        // Left-to-right still flows after the right side ended its direction.
        co_await SendAll(*l.a, kUp / 2, 'u');
        (void)l.a->CloseWrite();
      };
      auto server = [&]() -> Task<void> {
        co_await SendAll(*r.b, kDown, 'd');
        (void)r.b->CloseWrite();
        atServer = co_await ReadAll(*r.b);
      };
      co_await (Relay(*left, *right) && client() && server());
      EXPECT_EQ(atServer.size(), head.size() + kUp);
      EXPECT_EQ(atServer.substr(0, head.size()), head);
      EXPECT_EQ(atServer.find_first_not_of('u', head.size()), std::string::npos);
      EXPECT_EQ(atClient.size(), kDown);
      // Both sides are closed when the relay returns.
      std::byte b[1];
      EXPECT_FALSE(co_await left->Read(b));
      EXPECT_FALSE(co_await right->Write(Bytes("x")));
    }());
  }
}

// Splice pipes are shared and bounded: with room for one more pair than exists (spares of
// earlier relays included), three bulk relays at once all deliver every byte (those without a
// pipe copy through a buffer) and the bound is never passed.
TEST(Relay, BulkRelaysShareABoundedPipePool) {
  const std::size_t limit = SplicePipes() + 1;
  SetSplicePipeLimit(limit);
  runtime::RunSync([limit]() -> Task<void> {
    constexpr std::size_t kBytes = 8 << 20;
    std::size_t most = 0;
    auto one = [&]() -> Task<void> {
      auto l = co_await MakeTcpPair();
      auto r = co_await MakeTcpPair();
      std::string got;
      auto send = [&]() -> Task<void> {
        co_await SendAll(*l.a, kBytes, 'p');
        (void)l.a->CloseWrite();
      };
      auto receive = [&]() -> Task<void> {
        std::byte buf[65536];
        for (;;) {
          auto n = co_await r.b->Read(buf);
          if (!n) break;
          got.append(reinterpret_cast<const char*>(buf), *n);
          most = std::max(most, SplicePipes());
        }
        (void)r.b->CloseWrite();
      };
      co_await (Relay(*l.b, *r.a) && send() && receive());
      EXPECT_EQ(got.size(), kBytes);
      EXPECT_EQ(got.find_first_not_of('p'), std::string::npos);
    };
    co_await (one() && one() && one());
    EXPECT_LE(most, limit);
    EXPECT_LE(SplicePipes(), limit);
  }());
  SetSplicePipeLimit(64);
}

// A pipe end that a relay feeds from a plain socket: a reader with a socket of its own that
// finds bytes on offer reads them, offers again and has the rest spliced into its socket, past
// the pipe (the relay waits for that offer instead of filling the pipe again). What follows the
// bytes it asked for comes through the pipe.
TEST(Relay, PipeReaderHasItsShareSplicedIntoItsSocket) {
  runtime::RunSync([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto up = co_await MakeTcpPair();    // up.a: the origin, up.b: the relay's socket
    auto down = co_await MakeTcpPair();  // down.a: the reader's socket, down.b: its client
    auto [mine, theirs] = Pipe(ex);
    constexpr std::size_t kBody = (3 << 20) + 11;
    std::string head, atClient, after;
    std::size_t piped = 0, filled = 0;
    auto origin = [&]() -> Task<void> {
      co_await up.a->Write(Bytes("head"));
      co_await SendAll(*up.a, kBody, 'b');
      co_await up.a->Write(Bytes("tail"));
      (void)up.a->CloseWrite();
    };
    auto reader = [&]() -> Task<void> {
      std::byte buf[4096];
      while (head.size() < 4) {
        auto n = co_await mine->Read(std::span(buf).first(4 - head.size()));
        if (!n) co_return;
        head += Text(std::span(buf, *n));
      }
      for (std::size_t left = kBody; left > 0;) {
        auto sink = std::make_shared<PipeSink>(*down.a, left, ex);
        auto o = co_await mine->OfferSink(sink);
        if (o == PipeEnd::SinkOutcome::Filled) {
          ++filled;
          EXPECT_TRUE(sink->err.IsNil()) << sink->err.Message();
          EXPECT_FALSE(sink->ended);
          left -= sink->moved;
          continue;
        }
        EXPECT_EQ(o, PipeEnd::SinkOutcome::BytesWaiting);
        auto n = co_await mine->Read(std::span(buf).first(std::min(sizeof buf, left)));
        if (!n || o == PipeEnd::SinkOutcome::NoCopier) co_return;
        piped += *n;
        co_await down.a->Write(std::span(buf, *n));
        left -= *n;
      }
      (void)down.a->CloseWrite();
      after = co_await ReadAll(*mine);
    };
    auto client = [&]() -> Task<void> { atClient = co_await ReadAll(*down.b); };
    co_await (Relay(*theirs, *up.b) && origin() && reader() && client());
    EXPECT_EQ(head, "head");
    EXPECT_EQ(filled, 1u);
    EXPECT_LE(piped, 64u * 1024) << "the pipe carried the body";
    EXPECT_EQ(atClient.size(), kBody);
    EXPECT_EQ(atClient.find_first_not_of('b'), std::string::npos);
    EXPECT_EQ(after, "tail");
  }());
}

// CopyUpTo stops at its limit and reads nothing beyond it, spliced between plain sockets and
// through a buffer from a pipe nothing relays into; a source that ends first ends it early.
TEST(Relay, CopyUpToStopsAtItsLimit) {
  for (bool pipe : {false, true}) {
    runtime::RunSync([pipe]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto in = co_await MakeTcpPair();
      auto out = co_await MakeTcpPair();
      auto [mine, theirs] = Pipe(ex);
      constant::Stream& src = pipe ? static_cast<constant::Stream&>(*mine) : *in.b;
      constant::Stream& feed = pipe ? static_cast<constant::Stream&>(*theirs) : *in.a;
      constexpr std::size_t kLimit = (2 << 20) + 3;
      std::string atOut, rest;
      Result<std::size_t> first = 0, second = 0;
      auto send = [&]() -> Task<void> {
        co_await SendAll(feed, kLimit, 'x');
        co_await feed.Write(Bytes("more"));
        feed.Close();
      };
      auto copy = [&]() -> Task<void> {
        first = co_await CopyUpTo(src, *out.a, kLimit);
        std::byte buf[4];
        while (rest.size() < 4) {
          auto n = co_await src.Read(std::span(buf).first(4 - rest.size()));
          if (!n) break;
          rest += Text(std::span(buf, *n));
        }
        second = co_await CopyUpTo(src, *out.a, 100);  // only the end of stream is left
        (void)out.a->CloseWrite();
      };
      auto receive = [&]() -> Task<void> { atOut = co_await ReadAll(*out.b); };
      co_await (send() && copy() && receive());
      CO_ASSERT_TRUE(first);
      EXPECT_EQ(*first, kLimit) << pipe;
      EXPECT_EQ(rest, "more") << pipe;
      CO_ASSERT_TRUE(second);
      EXPECT_EQ(*second, 0u) << pipe;
      EXPECT_EQ(atOut.size(), kLimit) << pipe;
      EXPECT_EQ(atOut.find_first_not_of('x'), std::string::npos) << pipe;
    }());
  }
}

// On a connection context a wait that follows an empty read does not re-arm the descriptor; a
// wake-up lost there hangs the relay. Every socket lives there: request/answer rounds of a few
// bytes, then a direction whose writes back up (small socket buffers) while its source keeps
// sending. Each round, every byte and the end of stream arrive before the deadline.
// Each with and without TCP_INQ on the sockets: a read the socket says emptied it is followed
// by a wait that does not re-arm the descriptor.
class RelayOnContext : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(QueueHint, RelayOnContext, ::testing::Bool());

TEST_P(RelayOnContext, NoWakeUpIsLost) {
  runtime::RunSync(
      [](bool hint) -> Task<void> {
        auto l = co_await MakeTcpPair(hint);  // l.a the client, l.b the relay's left side
        auto r = co_await MakeTcpPair(hint);  // r.a the relay's right side, r.b the server
        const int small = 8192;
        ::setsockopt(l.a->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(l.b->NativeHandle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(r.a->NativeHandle(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        constexpr int kRounds = 300;
        constexpr std::size_t kBulk = 64 << 10;
        int rounds = 0;
        std::string atClient;
        auto client = [&]() -> Task<void> {
          std::byte buf[256];
          for (int i = 0; i < kRounds; ++i) {
            std::string q(1 + i % 200, 'q');
            if (!co_await l.a->Write(Bytes(q))) co_return;
            for (std::size_t got = 0; got < q.size();) {
              auto n = co_await l.a->Read(buf);
              if (!n) co_return;
              got += *n;
            }
            ++rounds;
          }
          (void)l.a->CloseWrite();
          atClient = co_await ReadAll(*l.a);
        };
        auto server = [&]() -> Task<void> {
          std::byte buf[256];
          for (;;) {  // echoes until the client's end of stream
            auto n = co_await r.b->Read(buf);
            if (!n) break;
            if (!co_await r.b->Write(std::span<const std::byte>(buf, *n))) co_return;
          }
          co_await SendAll(*r.b, kBulk, 'b');
          (void)r.b->CloseWrite();
        };
        asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(30));
        auto first = co_await ((Relay(*l.b, *r.a) && client() && server()) ||
                               deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(first.index(), 0u) << "the relay hung until the deadline";
        EXPECT_EQ(rounds, kRounds);
        EXPECT_EQ(atClient.size(), kBulk);
      }(GetParam()),
      runtime::ConnectionExecutor());
}

// On a connection context: the source's last bytes and its end of stream came while nothing
// waited on it (the reactor saw them, and no later edge will come). The relay's read takes the
// bytes; the end of stream still ends the relay.
TEST_P(RelayOnContext, EndOfStreamBehindTheLastBytesEndsIt) {
  runtime::RunSync(
      [](bool hint) -> Task<void> {
        auto ex = co_await asio::this_coro::executor;
        auto l = co_await MakeTcpPair(hint);
        auto r = co_await MakeTcpPair(hint);
        co_await r.b->Write(Bytes("tail"));
        (void)r.b->CloseWrite();
        for (int i = 0; i < 4; ++i) co_await asio::post(ex, asio::use_awaitable);
        std::string atClient;
        // The client ends its side only once it has all: nothing else stirs the source.
        auto client = [&]() -> Task<void> {
          atClient = co_await ReadAll(*l.a);
          (void)l.a->CloseWrite();
        };
        asio::steady_timer deadline(ex, std::chrono::seconds(10));
        auto first = co_await ((Relay(*l.b, *r.a) && client()) ||
                               deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        EXPECT_EQ(first.index(), 0u) << "the relay hung until the deadline";
        EXPECT_EQ(atClient, "tail");
      }(GetParam()),
      runtime::ConnectionExecutor());
}

TEST(Relay, ErrorOnOneSideEndsBoth) {
  runtime::RunSync([]() -> Task<void> {
    auto l = co_await MakeTcpPair();
    auto r = co_await MakeTcpPair();
    auto killer = [&]() -> Task<void> {
      co_await l.a->Write(Bytes("ping"));
      std::byte b[4];
      co_await r.b->Read(b);
      // The server resets the connection.
      linger lg{1, 0};
      ::setsockopt(r.b->NativeHandle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      r.b.reset();
    };
    co_await (Relay(*l.b, *r.a) && killer());
    // The client's side was closed by the relay: it reads end of stream.
    std::byte b[4];
    auto n = co_await l.a->Read(b);
    EXPECT_FALSE(n);
  }());
}

TEST(Relay, CancelledRelayEndsBothDirections) {
  runtime::RunSync([]() -> Task<void> {
    auto l = co_await MakeTcpPair();
    auto r = co_await MakeTcpPair();
    auto idle = [&]() -> Task<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
    };
    // Losing the race cancels the relay while both directions wait for data; it returns only
    // once both have ended, with both streams closed.
    co_await (Relay(*l.b, *r.a) || idle());
    std::byte b[4];
    EXPECT_FALSE(co_await l.a->Read(b));
    EXPECT_FALSE(co_await r.b->Read(b));
    EXPECT_FALSE(co_await l.b->Write(Bytes("x")));
    EXPECT_FALSE(co_await r.a->Write(Bytes("x")));
  }());
}

}  // namespace
}  // namespace veyra::net
