// TUIC v5 between two network namespaces over a lossy, slow path (2% loss and 20 ms each
// way), once for each controller name: a download arrives byte-exact, and datagrams that need
// two fragments arrive whole or not at all. The download is 4 MiB, which keeps the loss-based
// controllers (a few hundred KB/s on this path) within seconds; VEYRA_TUIC_NETNS_MIB sets
// another size (64 for the full check, minutes under the sanitizers).
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "engine/common/net/cert.h"
#include "engine/common/net/udp_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/socks5/addr.h"
#include "engine/transport/tuic/session/session.h"
#include "tests/support/netns.h"

namespace veyra::transport::tuic {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using ::veyra::testing::NetnsPair;

const std::size_t kDownload = [] {
  const char* mib = std::getenv("VEYRA_TUIC_NETNS_MIB");
  return std::size_t(mib ? std::atoi(mib) : 4) << 20;
}();
constexpr std::size_t kDatagram = 1171;  // one byte over a fragment: two fragments each
constexpr int kDatagrams = 100;

std::byte At(std::size_t i) { return std::byte((i ^ (i >> 8) ^ (i >> 16) * 31) & 0xFF); }

std::vector<std::byte> Datagram(int n) {
  std::vector<std::byte> d(kDatagram);
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = std::byte((i * 13 + n * 7) & 0xFF);
  d[0] = std::byte(n & 0xFF);
  return d;
}

// The server's side of a download: kDownload bytes of the pattern, then the end.
Task<void> Send(constant::StreamPtr s) {
  std::vector<std::byte> buf(64 << 10);
  for (std::size_t off = 0; off < kDownload; off += buf.size()) {
    const std::size_t n = std::min(buf.size(), kDownload - off);
    for (std::size_t i = 0; i < n; ++i) buf[i] = At(off + i);
    if (!co_await s->Write(std::span(buf).first(n))) break;
  }
  (void)s->CloseWrite();
  std::byte one[1];
  (void)co_await s->Read(one);  // until the client has it all
  s->Close();
}

constant::PacketConnPtr Bound(constant::Executor ex, const std::string& ip) {
  udp::socket s(ex, udp::endpoint(asio::ip::make_address(ip), 0));
  return std::make_unique<net::UdpConn>(std::move(s));
}

quic::ConnectionConfig Quic() {
  quic::ConnectionConfig c;
  c.maxDatagramFrameSize = 1400;
  c.maxIncomingStreams = c.maxIncomingUniStreams = 110;
  return c;
}

// A v5 server in B and a pool client in A, both ends on `controller`.
struct Pair {
  asio::strand<asio::any_io_executor> ex = asio::make_strand(runtime::DefaultExecutor());
  std::unique_ptr<Server> server;
  std::shared_ptr<PoolClient> pool;
  DialFunc dial;

  Pair(NetnsPair& net, const std::string& controller) {
    std::array<std::byte, 16> uuid{};
    uuid[15] = std::byte{9};
    auto cfg = std::make_shared<ServerConfig>();
    cfg->Conn = Quic();
    auto pem = net::ParseCert("", "");
    EXPECT_TRUE(pem);
    auto cred = component::tls::Credential::FromPEM(pem->CertificatePEM, pem->PrivateKeyPEM);
    EXPECT_TRUE(cred);
    cfg->Tls.credentials = {*cred};
    cfg->Tls.alpn = {"h3"};
    cfg->CongestionController = controller;
    auto o5 = std::make_shared<v5::ServerOption>();
    o5->HandleTcpFn = [](constant::StreamPtr s, socks5::Addr, std::string) -> Task<Result<void>> {
      auto ex = s->GetExecutor();
      asio::co_spawn(ex, Send(std::move(s)), asio::detached);
      co_return Result<void>();
    };
    o5->HandleUdpFn = [](socks5::Addr, constant::UDPPacketPtr p, std::string) -> Task<Result<void>> {
      std::vector<std::byte> d(p->Data().begin(), p->Data().end());
      (void)co_await p->WriteBack(d, constant::MakeUDPAddr(*netip::AddrPort::Parse("9.9.9.9:53")));
      co_return Result<void>();
    };
    o5->Users[uuid] = "pw";
    cfg->V5 = o5;
    {
      auto in = net.Enter(NetnsPair::kB);
      server = NewServer(cfg, Bound(ex, net.AddrB()));
    }
    asio::co_spawn(ex, server->Serve(), asio::detached);

    auto ccfg = std::make_shared<ClientQuicConfig>();
    ccfg->Conn = Quic();
    ccfg->Tls.alpn = {"h3"};
    ccfg->Tls.verify.serverName = "localhost";
    ccfg->Tls.verify.insecureSkipVerify = true;
    ccfg->CongestionController = controller;
    std::shared_ptr<QuicEndpoint> ep;
    {
      auto in = net.Enter(NetnsPair::kA);
      ep = NewClientEndpoint(Bound(ex, net.AddrA()), true, ccfg);
    }
    auto to = *server->LocalAddr()->AddrPort();
    dial = [ep, to]() -> Task<Result<DialResult>> { co_return DialResult{ep, to, true}; };
    v5::ClientOption o;
    o.Uuid = uuid;
    o.Password = "pw";
    pool = PoolClient::NewV5(o, ex);
  }
  ~Pair() { server->Close(); }
};

// The download's length, or where it first differs from the pattern.
Task<Result<std::size_t>> Download(std::shared_ptr<PoolClient> pool, DialFunc dial) {
  constant::Metadata m;
  m.Host = "bulk.test";
  m.DstPort = 80;
  const DialerKey key;  // a named key: g++ 12 frees a temporary one twice in the coroutine
  auto s = co_await pool->DialContext(m, key, dial);
  if (!s) co_return Unexpected(s.error());
  std::vector<std::byte> buf(64 << 10);
  std::size_t got = 0;
  for (;;) {
    auto n = co_await (*s)->Read(buf);
    if (!n) break;
    for (std::size_t i = 0; i < *n; ++i)
      if (buf[i] != At(got + i))
        co_return Unexpected(Error::New("differs at byte " + std::to_string(got + i)));
    got += *n;
  }
  (*s)->Close();
  co_return got;
}

struct Echoes {
  int whole = 0;
  int broken = 0;
};

// kDatagrams datagrams out in groups of ten 20 ms apart (the sender's queue holds 128
// fragments and drops the oldest, as a network would: sent at once, a window shrunk by the
// download's losses leaves many half-sent), then every echo until a second passes without one.
Task<Result<Echoes>> Datagrams(std::shared_ptr<PoolClient> pool, DialFunc dial) {
  constant::Metadata m;
  m.Host = "dns.test";
  m.DstPort = 53;
  const DialerKey key;
  auto pc = co_await pool->ListenPacket(m, key, dial);
  if (!pc) co_return Unexpected(pc.error());
  auto to = constant::MakeUDPAddr(*netip::AddrPort::Parse("1.2.3.4:53"));
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (int i = 0; i < kDatagrams; ++i) {
    if (auto w = co_await (*pc)->WriteTo(Datagram(i), to); !w) co_return Unexpected(w.error());
    if (i % 10 == 9) {
      pause.expires_after(std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  Echoes e;
  std::set<int> seen;
  std::vector<std::byte> buf(4096);
  for (;;) {
    (*pc)->SetReadDeadline(constant::DeadlineClock::now() + std::chrono::seconds(1));
    auto r = co_await (*pc)->ReadFrom(buf);
    if (!r) break;
    const int n = static_cast<int>(buf[0]);
    const bool whole = r->first == kDatagram && n < kDatagrams &&
                       std::equal(buf.begin(), buf.begin() + kDatagram, Datagram(n).begin()) &&
                       seen.insert(n).second;
    ++(whole ? e.whole : e.broken);
  }
  (*pc)->Close();
  co_return e;
}

TEST(TuicNetnsTest, LossyPathEachController) {
  NetnsPair net({.aToB = {.delayMs = 20, .loss = 0.02, .seed = 69},
                 .bToA = {.delayMs = 20, .loss = 0.02, .seed = 70}});
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  for (const char* cc : {"cubic", "new_reno", "bbr", "bbr_nimb_v1"}) {
    SCOPED_TRACE(cc);
    Pair p(net, cc);
    const auto t0 = std::chrono::steady_clock::now();
    auto got = runtime::RunSync(Download(p.pool, p.dial), p.ex);
    std::printf("%s: %zu B in %.1f s\n", cc, got ? *got : 0,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, kDownload);
    auto e = runtime::RunSync(Datagrams(p.pool, p.dial), p.ex);
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->broken, 0);
    EXPECT_GT(e->whole, kDatagrams / 2);
  }
  auto ab = net.StopShim(NetnsPair::kA);
  ASSERT_TRUE(ab);
  EXPECT_GT(ab->dropped, 0u);
}

}  // namespace
}  // namespace veyra::transport::tuic
