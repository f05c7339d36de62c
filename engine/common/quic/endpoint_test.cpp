#include "engine/common/quic/endpoint.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/test_tls.h"
#include "engine/common/runtime/sync.h"

namespace veyra::quic {
namespace {

using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;

Task<constant::PacketConnPtr> Bound() {
  udp::socket s(co_await asio::this_coro::executor,
                udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return std::make_unique<net::UdpConn>(std::move(s));
}

Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 13 + seed + (i >> 10));
  return b;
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

    const Bytes up = Pattern(4 << 20, 1);
    auto id = (*s)->OpenStream(true);
    EXPECT_TRUE(id);
    if (!id) co_return;
    auto peerId = Result<std::uint64_t>(0);
    Bytes got;
    std::vector<std::uint8_t> buf(65536);
    // The writer and the reader run side by side; flow control ties them.
    auto readAll = [&](Session& sess, std::uint64_t sid) -> Task<void> {
      for (bool fin = false; !fin;) {
        auto n = co_await sess.Read(sid, buf, fin);
        EXPECT_TRUE(n) << (n ? "" : n.error().Message());
        if (!n) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
    };
    auto write = [&](Session& sess, std::uint64_t sid, const Bytes& data) -> Task<void> {
      auto w = co_await sess.Write(sid, data, true);
      EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    };
    auto acceptAndRead = [&]() -> Task<void> {
      peerId = co_await (*accepted)->AcceptStream();
      EXPECT_TRUE(peerId);
      if (peerId) co_await readAll(**accepted, *peerId);
    };
    co_await (write(**s, *id, up) && acceptAndRead());
    EXPECT_TRUE(got == up);
    if (!peerId) co_return;
    // The answer on the same stream.
    const Bytes down = Pattern(1 << 20, 2);
    got.clear();
    co_await (write(**accepted, *peerId, down) && readAll(**s, *id));
    EXPECT_TRUE(got == down);
    client->Close();
    server->Close();
  }());
}

// A connected pair of endpoints and sessions.
struct Connected {
  std::shared_ptr<Endpoint> server, client;
  std::shared_ptr<Session> cs, ss;
};

Task<std::optional<Connected>> Connect(EndpointConfig scfg = {}) {
  Connected c;
  c.server = Endpoint::New(co_await Bound(), scfg);
  c.client = Endpoint::New(co_await Bound());
  ConnectionConfig cfg;
  c.server->Listen(cfg, testing::MakeTls);
  auto s = c.client->Dial(c.server->LocalAddr(), cfg, testing::MakeTls);
  if (!s) co_return std::nullopt;
  auto hs = co_await (*s)->Handshake();
  EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
  if (!hs) co_return std::nullopt;
  auto a = co_await c.server->Accept();
  if (!a) co_return std::nullopt;
  // The server's side ends a moment later, with the client's Finished.
  hs = co_await (*a)->Handshake();
  EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
  if (!hs) co_return std::nullopt;
  c.cs = *s;
  c.ss = *a;
  co_return c;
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

TEST(Endpoint, RetryThenTheHandshake) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync([]() -> Task<void> {
    EndpointConfig scfg;
    scfg.retry = true;
    auto c = co_await Connect(scfg);
    EXPECT_TRUE(c);
    if (!c) co_return;
    EXPECT_GE(c->server->RetriesSent(), 1u);  // one per token-less Initial datagram
    auto id = c->cs->OpenStream(false);
    EXPECT_TRUE(id);
    EXPECT_TRUE(co_await c->cs->Write(*id, Pattern(5000, 3), true));
    auto peer = co_await c->ss->AcceptStream();
    EXPECT_TRUE(peer);
    std::vector<std::uint8_t> buf(8192);
    Bytes got;
    for (bool fin = false; peer && !fin;) {
      auto n = co_await c->ss->Read(*peer, buf, fin);
      if (!n) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    EXPECT_TRUE(got == Pattern(5000, 3));
    c->client->Close();
    c->server->Close();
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
    auto id = c->cs->OpenStream(true);
    EXPECT_TRUE(id);
    if (!id) co_return;
    EXPECT_TRUE(co_await c->cs->Write(*id, Pattern(100, 4), false));
    // The answer to what was written is a reset; the wait for data ends with it.
    std::vector<std::uint8_t> buf(100);
    bool fin = false;
    auto r = co_await c->cs->Read(*id, buf, fin);
    EXPECT_FALSE(r);
    if (r) co_return;
    const QuicError* q = QuicOf(r.error());
    EXPECT_TRUE(q && q->kind == QuicError::Kind::kStatelessReset) << r.error().Message();
    c->client->Close();
    c->server->Close();
  }());
}

// Callers on an executor that runs them on any thread: the endpoints keep to their own strand
// (a waiter resumed inside another strand's turn once lost its wake-up and stalled).
TEST(Endpoint, CallersOnAnUnserializedExecutor) {
  if (!testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  runtime::RunSync(
      []() -> Task<void> {
        for (int i = 0; i < 20; ++i) {
          auto c = co_await Connect();
          EXPECT_TRUE(c);
          if (!c) co_return;
          // Opening is not awaitable and so belongs on the endpoint's executor.
          auto open = [](Session* s) -> Task<Result<std::uint64_t>> {
            co_return s->OpenStream(false);
          };
          auto id = co_await asio::co_spawn(c->client->GetExecutor(), open(c->cs.get()),
                                            asio::use_awaitable);
          EXPECT_TRUE(id);
          if (!id) co_return;
          EXPECT_TRUE(co_await c->cs->Write(*id, Pattern(3000, 6), true));
          auto peer = co_await c->ss->AcceptStream();
          EXPECT_TRUE(peer);
          std::vector<std::uint8_t> buf(8192);
          Bytes got;
          for (bool fin = false; peer && !fin;) {
            auto n = co_await c->ss->Read(*peer, buf, fin);
            if (!n) break;
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
          }
          EXPECT_TRUE(got == Pattern(3000, 6));
          c->client->Close();
          c->server->Close();
        }
      }(),
      runtime::DefaultExecutor());
}

}  // namespace
}  // namespace veyra::quic
