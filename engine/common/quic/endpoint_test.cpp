#include "engine/common/quic/endpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/net/signal.h"
#include "engine/common/net/udp_batch.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/test_endpoint.h"
#include "engine/common/runtime/sync.h"

namespace veyra::quic {
namespace {

using udp = asio::ip::udp;
using namespace testing;
using namespace asio::experimental::awaitable_operators;

// 2 MiB each way at once on one stream that `client` opens and `server` accepts; both must
// arrive whole.
Task<void> BothWays(Session& client, Session& server) {
  auto st = co_await client.OpenStream();
  EXPECT_TRUE(st);
  if (!st) co_return;
  const Bytes up = Pattern(2 << 20, 5), down = Pattern(2 << 20, 6);
  Result<Bytes> gotUp, gotDown;
  auto serve = [&]() -> Task<void> {
    auto a = co_await server.AcceptStream();
    EXPECT_TRUE(a);
    if (!a) co_return;
    auto read = [&]() -> Task<void> { gotUp = co_await ReadAll(**a); };
    auto write = [&]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(**a, down, true)); };
    co_await (read() && write());
  };
  auto read = [&]() -> Task<void> { gotDown = co_await ReadAll(**st); };
  auto write = [&]() -> Task<void> { EXPECT_TRUE(co_await WriteAll(**st, up, true)); };
  co_await (write() && read() && serve());
  EXPECT_TRUE(gotUp && *gotUp == up);
  EXPECT_TRUE(gotDown && *gotDown == down);
}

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

// A connection the server never accepted does not keep a closed server endpoint alive: each
// session holds its endpoint.
TEST(Endpoint, ClosedServerLetsGoOfSessionsNobodyAccepted) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    auto c = co_await Dialed();
    if (!c) co_return;
    auto server = std::move(c->server);
    auto client = std::move(c->client);
    std::weak_ptr<Endpoint> weak = server;
    server->Close();
    server.reset();
    asio::steady_timer t(co_await asio::this_coro::executor);
    for (int i = 0; i < 500 && !weak.expired(); ++i) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    EXPECT_TRUE(weak.expired());
    client->Close();
  }());
}

// The path MTU search's ceiling is what the route toward the peer carries: loopback's MTU less
// the IP and UDP headers (at most 65,507 bytes over IPv4), not a 1500-byte link's. Both ends
// search, their first probe at the ceiling is acknowledged, and they send at that size.
TEST(Endpoint, PathMtuCeilingIsWhatTheRouteCarries) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  std::size_t lo = 0;
  if (std::FILE* f = std::fopen("/sys/class/net/lo/mtu", "r")) {
    if (std::fscanf(f, "%zu", &lo) != 1) lo = 0;
    std::fclose(f);
  }
  if (lo < 1500) GTEST_SKIP() << "no loopback MTU to compare with";
  struct Case {
    const char* host;
    std::size_t mtu;
  } cases[] = {{"127.0.0.1", std::min<std::size_t>(lo - 28, 65507)},
               {"::1", std::min<std::size_t>(lo - 48, 65527)}};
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
      // Both ways at once: a side probes once its window holds a probe.
      co_await BothWays(**s, **accepted);
      asio::steady_timer t(ex);
      for (int i = 0; i < 500 && ((*s)->Conn().PathMtu() < c.mtu ||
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

// A UDP path on loopback between a client and a server that drops every datagram above
// `limit` bytes, either way (a link with a small MTU behind one that carries more). The client
// sends to Front(); the server sees datagrams from the relay's other socket.
class SizeLimitedPath : public std::enable_shared_from_this<SizeLimitedPath> {
 public:
  SizeLimitedPath(asio::any_io_executor ex, std::uint16_t serverPort, std::size_t limit)
      : front_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        back_(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        server_(asio::ip::make_address("127.0.0.1"), serverPort),
        limit_(limit) {
    net::SetSocketBuffers(front_.native_handle());
    net::SetSocketBuffers(back_.native_handle());
  }
  void Start() {
    asio::co_spawn(front_.get_executor(), Forward(true), asio::detached);
    asio::co_spawn(back_.get_executor(), Forward(false), asio::detached);
  }
  constant::Addr Front() const {
    return constant::MakeUDPAddr(
        netip::AddrPort(netip::Addr::From4({127, 0, 0, 1}), front_.local_endpoint().port()));
  }
  std::uint64_t Dropped() const { return dropped_; }
  void Stop() {
    boost::system::error_code ec;
    front_.close(ec);
    back_.close(ec);
  }

 private:
  Task<void> Forward(bool up) {
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    udp::socket& in = up ? front_ : back_;
    udp::socket& out = up ? back_ : front_;
    while (in.is_open()) {
      udp::endpoint from;
      auto [ec, n] = co_await in.async_receive_from(asio::buffer(buf), from,
                                                    asio::as_tuple(asio::use_awaitable));
      if (ec) {
        if (ec == asio::error::operation_aborted || !in.is_open()) co_return;
        continue;
      }
      if (n > limit_) {
        ++dropped_;
        continue;
      }
      if (up) client_ = from;
      boost::system::error_code wec;
      out.send_to(asio::buffer(buf.data(), n), up ? server_ : client_, 0, wec);
    }
  }

  udp::socket front_, back_;
  udp::endpoint server_, client_;
  std::size_t limit_;
  std::uint64_t dropped_ = 0;
};

// A fixed window of 256 KiB, unpaced (the relay never holds a long queue, so round trips and
// probe time-outs stay short), counting the losses it hears of by their size.
struct LossCounter final : CongestionControlEx {
  explicit LossCounter(ByteCount large) : large(large) {}
  static constexpr ByteCount kWindow = 256 << 10;
  ByteCount large;
  std::atomic<int> lost{0}, lostLarge{0};
  void Count(ByteCount bytes) {
    ++lost;
    if (bytes > large) ++lostLarge;
  }
  void SetRTTStatsProvider(const RTTStatsProvider*) override {}
  Instant TimeUntilSend(ByteCount) override { return {}; }
  bool HasPacingBudget(Instant) override { return true; }
  void SetMaxDatagramSize(ByteCount) override {}
  void OnPacketSent(Instant, ByteCount, PacketNumber, ByteCount, bool) override {}
  bool CanSend(ByteCount b) override { return b < kWindow; }
  ByteCount GetCongestionWindow() override { return kWindow; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Instant) override {}
  void OnCongestionEvent(PacketNumber, ByteCount b, ByteCount) override { Count(b); }
  bool InSlowStart() override { return false; }
  bool InRecovery() override { return false; }
  void OnRetransmissionTimeout(bool) override {}
  void OnCongestionEventEx(ByteCount, Instant, std::span<const AckedPacketInfo>,
                           std::span<const LostPacketInfo>) override {}
};

// Behind a link that drops large datagrams, the search runs from the route's ceiling (loopback:
// far above the link) down to the link's size: every probe above it is lost, and none of
// those losses reaches either controller (the only large packets the path dropped were probes).
// A link that carries no more than the base size keeps both ends at it. Transfers both ways
// complete meanwhile.
TEST(Endpoint, PathThatDropsLargeDatagrams) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  struct Case {
    std::size_t limit, low;  // where both ends' size must end: [low, limit]
  } cases[] = {{1280, 1280}, {9000, 9000 - 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    runtime::RunSync([&]() -> Task<void> {
      auto ex = co_await asio::this_coro::executor;
      auto server = Endpoint::New(co_await Bound());
      auto client = Endpoint::New(co_await Bound());
      server->Listen({}, testing::MakeTls);
      auto path = std::make_shared<SizeLimitedPath>(ex, constant::EndpointOf(server->LocalAddr())->port(),
                                                    c.limit);
      path->Start();
      auto s = client->Dial(path->Front(), {}, testing::MakeTls);
      EXPECT_TRUE(s);
      if (!s) co_return;
      auto accepted = co_await server->Accept();
      EXPECT_TRUE(accepted);
      if (!accepted) co_return;
      auto hs = co_await (*s)->Handshake();
      EXPECT_TRUE(hs);
      auto cc = std::make_unique<LossCounter>(static_cast<ByteCount>(c.limit));
      auto sc = std::make_unique<LossCounter>(static_cast<ByteCount>(c.limit));
      const LossCounter* ccs = cc.get();
      const LossCounter* scs = sc.get();
      (*s)->SetCongestionControl(std::move(cc));
      (*accepted)->SetCongestionControl(std::move(sc));

      co_await BothWays(**s, **accepted);
      // Three losses tell a size fails, and once the transfers ended only probe time-outs
      // find them: the search may take a few seconds.
      asio::steady_timer t(ex);
      for (int i = 0; i < 1500 && ((*s)->Conn().PathMtu() < c.low ||
                                  (*accepted)->Conn().PathMtu() < c.low); ++i) {
        t.expires_after(std::chrono::milliseconds(10));
        co_await t.async_wait(asio::use_awaitable);
      }
      for (const auto& x : {*s, *accepted}) {
        EXPECT_GE(x->Conn().PathMtu(), c.low);
        EXPECT_LE(x->Conn().PathMtu(), c.limit);
        EXPECT_EQ(x->Conn().MtuBlackHoles(), 0u);
      }
      EXPECT_GT(path->Dropped(), 0u);
      EXPECT_EQ(ccs->lostLarge.load(), 0);
      EXPECT_EQ(scs->lostLarge.load(), 0);
      client->Close();
      server->Close();
      path->Stop();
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
