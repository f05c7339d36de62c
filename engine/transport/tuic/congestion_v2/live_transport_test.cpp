// Each sender installed on a live connection of the engine's QUIC transport: 64 MiB up a
// stream over loopback UDP arrive intact.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>

#include "engine/common/net/udp_conn.h"
#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/test_tls.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/tuic/congestion/bbr_sender.h"
#include "engine/transport/tuic/congestion/cubic_sender.h"
#include "engine/transport/tuic/congestion_v2/bbr_sender.h"

namespace veyra::transport::tuic::congestion_v2 {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using constant::Task;
using Factory = std::function<quic::CongestionControlPtr(ByteCount datagram)>;

// Moves a patterned payload between two QUIC endpoints in one process and checks that it arrives
// unchanged, once for each congestion sender. The test hands a factory to Transfer, which binds
// both sockets, installs a sender on the client before the handshake and another on the accepted
// session, then writes and reads one stream at the same time. Failed steps are reported with
// EXPECT and an explicit co_return, because gtest's ASSERT macros use a plain return, which a
// coroutine cannot contain.
Task<constant::PacketConnPtr> Bound() {
  // Port 0 lets the system pick a free port; the client learns it from LocalAddr.
  udp::socket s(co_await asio::this_coro::executor,
                udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  co_return std::make_unique<net::UdpConn>(std::move(s));
}

// The factory is taken by value so that it lives in the coroutine frame across suspensions; it is
// called once for each side.
Task<void> Transfer(Factory make, std::size_t size) {
  auto server = quic::Endpoint::New(co_await Bound());
  auto client = quic::Endpoint::New(co_await Bound());
  quic::ConnectionConfig cfg;
  server->Listen(cfg, quic::testing::MakeTls);
  auto s = client->Dial(server->LocalAddr(), cfg, quic::testing::MakeTls);
  EXPECT_TRUE(s);
  if (!s) co_return;
  const auto datagram = static_cast<ByteCount>(cfg.maxDatagramSize);
  auto sender = make(datagram);
  // Taken before the move, which leaves `sender` empty. It stays usable only as long as the
  // session keeps that sender.
  quic::CongestionControl* installed = sender.get();
  (*s)->SetCongestionControl(std::move(sender));
  auto hs = co_await (*s)->Handshake();
  EXPECT_TRUE(hs) << (hs ? "" : hs.error().Message());
  if (!hs) co_return;
  auto accepted = co_await server->Accept();
  EXPECT_TRUE(accepted);
  if (!accepted) co_return;
  (*accepted)->SetCongestionControl(make(datagram));

  std::vector<std::uint8_t> up(size);
  // The first term repeats every 256 bytes; the second adds one per 4,096-byte block, so
  // neighbouring blocks differ and a swap shows. Byte 0 is 0 and byte 4,096 is 1.
  for (std::size_t i = 0; i < size; ++i) up[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
  auto st = co_await (*s)->OpenStream();
  EXPECT_TRUE(st);
  if (!st) co_return;
  std::vector<std::uint8_t> got;
  got.reserve(size);
  // Captures nothing and takes references to objects in Transfer's frame, which outlives both
  // halves because it awaits them.
  auto write = [](constant::Stream& c, const std::vector<std::uint8_t>& data) -> Task<void> {
    auto w = co_await c.Write(std::as_bytes(std::span(data)));
    EXPECT_TRUE(w) << (w ? "" : w.error().Message());
    EXPECT_TRUE(c.CloseWrite());
  };
  auto read = [](quic::Session& sess, std::vector<std::uint8_t>& out) -> Task<void> {
    auto peer = co_await sess.AcceptStream();
    EXPECT_TRUE(peer);
    if (!peer) co_return;
    std::vector<std::byte> buf(65536);
    // Only an error ends the loop. The writer's CloseWrite brings the expected EOF; another error
    // fails the test.
    for (;;) {
      auto n = co_await (*peer)->Read(buf);
      if (!n) {
        EXPECT_TRUE(n.error().Is(ErrEOF())) << n.error().Message();
        co_return;
      }
      const auto* p = reinterpret_cast<const std::uint8_t*>(buf.data());
      out.insert(out.end(), p, p + *n);
    }
  };
  // Both halves run together, since a writer with no reader could stall on flow control before the
  // whole payload is out.
  co_await (write(**st, up) && read(**accepted, got));
  EXPECT_EQ(got.size(), up.size());
  EXPECT_TRUE(got == up);
  // The installed sender, not the default one, moved the window.
  EXPECT_NE(installed->GetCongestionWindow(), 32 * datagram);
  client->Close();
  server->Close();
}

TEST(LiveTransport, SixtyFourMebibytesWithEachSender) {
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl cannot make a certificate";
  const auto& clock = congestion::DefaultClock::Get();
  const std::pair<const char*, Factory> senders[] = {
      {"bbr v1",
       [&](ByteCount p) -> quic::CongestionControlPtr {
         return std::make_unique<congestion::BbrSender>(clock, p, 32 * 1280, 12'800'000);
       }},
      {"bbr v2",
       [&](ByteCount p) -> quic::CongestionControlPtr {
         // Starts at 32 * p, the very value Transfer's last check rejects, so the check fails
         // unless the window moved. At 1,280 that is 40,960 bytes, with a maximum of 25,600,000.
         return std::make_unique<BbrSender>(clock, p, 32 * p, 20'000 * p);
       }},
      {"cubic",
       [&](ByteCount p) -> quic::CongestionControlPtr {
         // The second argument selects Reno; false here runs Cubic.
         return std::make_unique<congestion::CubicSender>(clock, false, p, 32 * p, 20'000 * p);
       }},
      {"reno",
       [&](ByteCount p) -> quic::CongestionControlPtr {
         return std::make_unique<congestion::CubicSender>(clock, true, p, 32 * p, 20'000 * p);
       }},
  };
  for (const auto& [name, make] : senders) {
    SCOPED_TRACE(name);
    // 67,108,864 bytes, over new endpoints for each sender.
    runtime::RunSync(Transfer(make, 64u << 20));
  }
}

}  // namespace
}  // namespace veyra::transport::tuic::congestion_v2
