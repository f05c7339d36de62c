#include "engine/common/quic/endpoint.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/net/signal.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/test_endpoint.h"
#include "engine/common/runtime/sync.h"

namespace veyra::quic {
namespace {

using udp = asio::ip::udp;
using namespace testing;
using namespace asio::experimental::awaitable_operators;

// Engine to engine over OS sockets on loopback: streams both ways through a real UDP path.
TEST(Endpoint, ClientAndServerOverLoopback) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    auto server = Endpoint::New(co_await Bound());
    auto client = Endpoint::New(co_await Bound());
    ConnectionConfig cfg;
    server->Listen(cfg, testing::MakeTls);
    auto s = client->Dial(server->LocalAddr(), cfg, testing::MakeTls);
    EXPECT_TRUE(s);
    if (!s) co_return;
    auto hs = co_await (*s)->Handshake();
    EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
    if (!hs) co_return;
    auto accepted = co_await server->Accept();
    EXPECT_TRUE(accepted);
    if (!accepted) co_return;

    const Bytes up = Pattern(4 << 20, 1), down = Pattern(1 << 20, 2);
    auto st = co_await (*s)->OpenStream();
    EXPECT_TRUE(st) << (st ? "" : st.error().Message());
    if (!st) co_return;
    Result<Bytes> got;
    // The writer and the reader run side by side; flow control ties them.
    auto write = [](constant::Stream& c, const Bytes& d) -> Task<void> {
      auto w = co_await WriteAll(c, d, true);
      EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    };
    StreamConnPtr peer;
    auto acceptAndRead = [&]() -> Task<void> {
      auto a = co_await (*accepted)->AcceptStream();
      EXPECT_TRUE(a);
      if (!a) co_return;
      peer = std::move(*a);
      got = co_await ReadAll(*peer);
    };
    co_await (write(**st, up) && acceptAndRead());
    EXPECT_TRUE(got && *got == up);
    if (!peer) co_return;
    EXPECT_EQ(peer->StreamID(), (*st)->StreamID());
    // The answer on the same stream.
    auto readBack = [&]() -> Task<void> { got = co_await ReadAll(**st); };
    co_await (write(*peer, down) && readBack());
    EXPECT_TRUE(got && *got == down);
    client->Close();
    server->Close();
  }());
}

// The path MTU search's ceiling follows the peer's family: a 1500-byte path carries 1472
// bytes of UDP payload over IPv4 and 1452 over IPv6 (loopback carries more: the ceiling is
// what stops the search). Both ends search; data is sent at the size found.
TEST(Endpoint, PathMtuCeilingFollowsThePeersFamily) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  struct Case {
    const char* host;
    std::size_t mtu;
  } cases[] = {{"127.0.0.1", 1472}, {"::1", kMaxIpv6PathMtu}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    runtime::RunSync([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto bound = [&]() -> constant::PacketConnPtr {
        boost::system::error_code ec;
        udp::socket s(ex);
        const udp::endpoint at(asio::ip::make_address(c.host), 0);
        s.open(at.protocol(), ec);
        if (!ec) s.bind(at, ec);
        if (ec) return nullptr;
        return std::make_unique<net::UdpConn>(std::move(s));
      };
      auto sc = bound(), cc = bound();
      if (!sc || !cc) {
        std::printf("no %s here: skipped\n", c.host);
        co_return;
      }
      auto server = Endpoint::New(std::move(sc));
      auto client = Endpoint::New(std::move(cc));
      server->Listen({}, testing::MakeTls);
      auto s = client->Dial(server->LocalAddr(), {}, testing::MakeTls);
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto accepted = co_await server->Accept();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      auto st = co_await (*s)->OpenStream();
      EXPECT_TRUE(st);
      if (!st) co_return;
      const Bytes data = Pattern(1 << 20, 5);
      Result<Bytes> got;
      auto read = [&]() -> Task<void> {
        auto a = co_await (*accepted)->AcceptStream();
        EXPECT_TRUE(a);
        if (a) got = co_await ReadAll(**a);
      };
      auto write = [&]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(**st, data, true)); };
      co_await (write() && read());
      EXPECT_TRUE(got && *got == data);
      asio::steady_timer t(ex);
      for (int i = 0; i < 200 && ((*s)->Conn().PathMtu() < c.mtu ||
                                  (*accepted)->Conn().PathMtu() < c.mtu); ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      EXPECT_EQ((*s)->Conn().PathMtu(), c.mtu);
      EXPECT_EQ((*accepted)->Conn().PathMtu(), c.mtu);
      client->Close();
      server->Close();
    }());
  }
}

TEST(Endpoint, AnswersAnotherVersionWithNegotiation) {
  runtime::RunSync([]() -> Task<void> {
    auto server = Endpoint::New(co_await Bound());
    server->Listen(ConnectionConfig{}, testing::MakeTls);
    udp::socket raw(co_await asio::this_coro::executor,
                    udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    Bytes probe = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 8, 1, 2, 3, 4, 5, 6,
                   7,    8,    8,    9,    9,    9, 9, 9, 9, 9, 9};
    probe.resize(1200, 0);
    const auto ap = *server->LocalAddr()->AddrPort();
    const udp::endpoint to(asio::ip::make_address(ap.addr().String()), ap.port());
    co_await raw.async_send_to(asio::buffer(probe), to, asio::use_awaitable);
    std::array<std::uint8_t, 1500> buf;
    udp::endpoint sender;
    const std::size_t n =
        co_await raw.async_receive_from(asio::buffer(buf), sender, asio::use_awaitable);
    auto h = ParseHeader(ByteView(buf.data(), n), 0);
    EXPECT_TRUE(h);
    if (!h) co_return;
    EXPECT_EQ(h->type, PacketType::kVersionNegotiation);
    EXPECT_EQ(Bytes(h->versions.begin(), h->versions.end()), (Bytes{0, 0, 0, 1}));
    EXPECT_EQ(Bytes(h->dcid.begin(), h->dcid.end()), Bytes(8, 9));
    server->Close();
  }());
}

// One-way stream from the client; what the server read.
Task<Result<Bytes>> UniTransfer(Connected& c, const Bytes& data) {
  auto st = co_await c.cs->OpenUniStream();
  if (!st) co_return Unexpected(st.error());
  if (auto w = co_await WriteAll(**st, data, true); !w) co_return Unexpected(w.error());
  auto peer = co_await c.ss->AcceptUniStream();
  if (!peer) co_return Unexpected(peer.error());
  co_return co_await ReadAll(**peer);
}

TEST(Endpoint, RetryThenTheHandshake) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    EndpointConfig scfg;
    scfg.retry = true;
    auto c = co_await Connect(scfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_GE(c->server->RetriesSent(), 1u);  // one per token-less Initial datagram
    auto got = co_await UniTransfer(*c, Pattern(5000, 3));
    EXPECT_TRUE(got && *got == Pattern(5000, 3));
    c->client->Close();
    c->server->Close();
  }());
}

TEST(TokenStore, KeepsTheNewestTokensOfTheRecentOrigins) {
  LruTokenStore store(2, 2);
  store.Put("a", {1});
  store.Put("a", {2});
  store.Put("a", {3});  // beyond two: the oldest of "a" goes
  store.Put("b", {4});
  EXPECT_EQ(store.Pop("a"), Bytes{3});  // newest first, and "a" is now the most recent
  store.Put("c", {5});                  // a third origin pushes out "b"
  EXPECT_EQ(store.Pop("b"), std::nullopt);
  EXPECT_EQ(store.Pop("a"), Bytes{2});
  EXPECT_EQ(store.Pop("a"), std::nullopt);
  EXPECT_EQ(store.Pop("c"), Bytes{5});
  LruTokenStore none(0, 10);
  none.Put("a", {1});
  EXPECT_EQ(none.Pop("a"), std::nullopt);
}

// A server with Retry gives its clients NEW_TOKEN tokens; a later dial that brings one is let in
// without a Retry, and a token that does not check out counts as none.
TEST(Endpoint, TokenFromAnEarlierConnectionSkipsTheRetry) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    EndpointConfig scfg;
    scfg.retry = true;
    auto server = Endpoint::New(co_await Bound(), scfg);
    ConnectionConfig cfg;
    server->Listen(cfg, testing::MakeTls);
    cfg.tokenStore = NewLruTokenStore(1, 4);
    // Dials, then has the server send a byte: the token came before it.
    auto dial = [&]() -> Task<bool> {
      auto client = Endpoint::New(co_await Bound());
      auto s = client->Dial(server->LocalAddr(), cfg, testing::MakeTls);
      if (!s || !co_await (*s)->Handshake()) co_return false;
      auto a = co_await server->Accept();
      if (!a) co_return false;
      auto st = co_await (*a)->OpenUniStream();
      const Bytes one(1, 7);
      if (!st || !co_await WriteAll(**st, one, true)) co_return false;
      auto in = co_await (*s)->AcceptUniStream();
      if (!in) co_return false;
      auto got = co_await ReadAll(**in);
      client->Close();
      co_return got && *got == one;
    };
    EXPECT_TRUE(co_await dial());
    const auto retries = server->RetriesSent();
    EXPECT_GE(retries, 1u);
    EXPECT_TRUE(co_await dial());
    EXPECT_EQ(server->RetriesSent(), retries);
    // The second connection's token is in the store now; replace it with a forged one.
    const std::string origin = server->LocalAddr()->String();
    auto real = cfg.tokenStore->Pop(origin);
    EXPECT_TRUE(real);
    if (!real) co_return;
    (*real)[real->size() - 1] ^= 1;
    cfg.tokenStore->Put(origin, *real);
    EXPECT_TRUE(co_await dial());
    EXPECT_GT(server->RetriesSent(), retries);
    server->Close();
  }());
}

// A server that forgot the connection answers its packets with a stateless reset.
TEST(Endpoint, ForgottenConnectionIsReset) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    auto c = co_await Connect();
    EXPECT_TRUE(c);
    if (!c) co_return;
    c->server->Forget(c->ss);
    auto st = co_await c->cs->OpenStream();
    EXPECT_TRUE(st);
    if (!st) co_return;
    EXPECT_TRUE(co_await WriteAll(**st, Pattern(100, 4), false));
    // The answer to what was written is a reset; the wait for data ends with it.
    std::vector<std::byte> buf(100);
    auto r = co_await (*st)->Read(buf);
    EXPECT_FALSE(r);
    if (r) co_return;
    const QuicError* q = QuicOf(r.error());
    EXPECT_TRUE(q && q->kind == QuicError::Kind::kStatelessReset) << r.error().Message();
    const Error done = co_await c->cs->Done();
    EXPECT_TRUE(QuicOf(done) && QuicOf(done)->kind == QuicError::Kind::kStatelessReset);
    c->client->Close();
    c->server->Close();
  }());
}

// Callers on an executor that runs them on any thread: every call hops onto the endpoint's
// strand (a waiter resumed inside another strand's turn once lost its wake-up and stalled).
TEST(Endpoint, CallersOnAnUnserializedExecutor) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync(
      []() -> Task<void> {
        for (int i = 0; i < 20; ++i) {
          auto c = co_await Connect();
          EXPECT_TRUE(c);
          if (!c) co_return;
          auto got = co_await UniTransfer(*c, Pattern(3000, 6));
          EXPECT_TRUE(got && *got == Pattern(3000, 6)) << (got ? "" : got.error().Message());
          c->client->Close();
          c->server->Close();
        }
      }(),
      runtime::DefaultExecutor());
}

// Eight streams at once each way, from coroutines on the pool's unserialized executor.
TEST(Endpoint, ParallelStreamsBothWays) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync(
      []() -> Task<void> {
        auto c = co_await Connect();
        EXPECT_TRUE(c);
        if (!c) co_return;
        constexpr int kStreams = 8;
        constexpr std::size_t kSize = 1 << 20;
        // Each server stream reads the client's pattern to the end (its first byte is the
        // seed), then answers with a pattern of its own.
        auto serve = [](Session* ss) -> Task<void> {
          auto st = co_await ss->AcceptStream();
          EXPECT_TRUE(st);
          if (!st) co_return;
          auto got = co_await ReadAll(**st);
          EXPECT_TRUE(got && got->size() == kSize);
          if (!got) co_return;
          const auto seed = static_cast<std::uint8_t>((*got)[0]);
          EXPECT_TRUE(*got == Pattern(kSize, seed));
          EXPECT_TRUE(co_await WriteAll(**st, Pattern(kSize, seed + 100), true));
        };
        auto client = [](Session* cs, std::uint8_t seed) -> Task<void> {
          auto st = co_await cs->OpenStream();
          EXPECT_TRUE(st);
          if (!st) co_return;
          EXPECT_TRUE(co_await WriteAll(**st, Pattern(kSize, seed), true));
          auto back = co_await ReadAll(**st);
          EXPECT_TRUE(back && *back == Pattern(kSize, seed + 100));
        };
        co_await Together(
            [&](int i) -> Task<void> {
              if (i % 2) return serve(c->ss.get());
              return client(c->cs.get(), static_cast<std::uint8_t>(i * 3));
            },
            2 * kStreams);
        c->client->Close();
        c->server->Close();
      }(),
      runtime::DefaultExecutor());
}

}  // namespace
}  // namespace veyra::quic
