// The client and the fixture server on the engine's QUIC in two network namespaces: port
// hopping across a range the server's side redirects to its one port, and goodput under loss.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <cstdio>
#include <limits>
#include <map>
#include <sstream>

#include "engine/common/net/udp_conn.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria/core/client.h"
#include "engine/transport/hysteria/core/test_quic_server.h"
#include "engine/transport/hysteria/udp/test_support.h"
#include "tests/support/netns.h"

namespace veyra::transport::hysteria::core {
namespace {

namespace asio = boost::asio;
using runtime::RunSync;
using testing::B;
using testing::FixtureOptions;
using testing::FixtureServer;
using veyra::testing::NetnsPair;
using Task0 = constant::Task<void>;
using Clock = constant::DeadlineClock;

// A UDP socket bound to addr:0 inside namespace `side`; null when that fails.
std::unique_ptr<net::UdpConn> SocketIn(const NetnsPair& net, NetnsPair::Side side) {
  auto in = net.Enter(side);
  if (!in.Ok()) return nullptr;
  boost::system::error_code ec;
  asio::ip::udp::socket s(asio::make_strand(runtime::DefaultExecutor()));
  s.open(asio::ip::udp::v4(), ec);
  if (!ec) s.bind({asio::ip::make_address_v4(net.Addr(side)), 0}, ec);
  if (ec) return nullptr;
  return std::make_unique<net::UdpConn>(std::move(s));
}

// The client's sockets, each made in namespace A.
class NetnsDialer final : public udp::PacketDialer {
 public:
  explicit NetnsDialer(const NetnsPair& net) : net_(net) {}
  veyra::context::Context Context() override { return veyra::context::Context::Background(); }
  Task<Result<constant::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    auto s = SocketIn(net_, NetnsPair::kA);
    if (!s) co_return Unexpected("cannot open a socket in namespace A");
    ++listens;
    co_return constant::PacketConnPtr(std::move(s));
  }
  Task<Result<netip::AddrPort>> RemoteAddr(std::string hostPort) override {
    auto ap = netip::AddrPort::Parse(hostPort);
    if (!ap) co_return Unexpected("cannot resolve " + hostPort);
    co_return *ap;
  }
  std::atomic<int> listens{0};

 private:
  const NetnsPair& net_;
};

std::byte At(std::size_t i) { return std::byte((i * 31 + (i >> 9)) & 0xff); }

struct Echoed {
  std::size_t bytes = 0;  // read back, all of them matching what was written
  std::string error;      // the first failure or mismatch
};

// Writes `total` bytes of a pattern while reading the echo back.
constant::Task<Echoed> EchoTransfer(std::shared_ptr<constant::Stream> s, std::size_t total) {
  struct Writer {
    explicit Writer(constant::Executor e) : done(e) {}
    net::Signal done;
    std::atomic<bool> finished{false};
    std::string error;
  };
  auto w = std::make_shared<Writer>(s->GetExecutor());
  asio::co_spawn(
      s->GetExecutor(),
      [](std::shared_ptr<constant::Stream> s, std::size_t total,
         std::shared_ptr<Writer> w) -> Task0 {
        Bytes buf(64 << 10);
        for (std::size_t off = 0; off < total;) {
          const std::size_t n = std::min(buf.size(), total - off);
          for (std::size_t i = 0; i < n; ++i) buf[i] = At(off + i);
          auto r = co_await s->Write(std::span(buf).first(n));
          if (!r) {
            w->error = "write: " + r.error().Message();
            break;
          }
          off += n;
        }
        w->finished = true;
        w->done.Notify();
      }(s, total, w),
      asio::detached);
  Echoed e;
  Bytes buf(64 << 10);
  while (e.bytes < total) {
    auto r = co_await s->Read(buf);
    if (!r) {
      e.error = "read: " + r.error().Message();
      break;
    }
    for (std::size_t i = 0; i < *r; ++i)
      if (buf[i] != At(e.bytes + i)) {
        e.error = "mismatch at " + std::to_string(e.bytes + i);
        break;
      }
    if (!e.error.empty()) break;
    e.bytes += *r;
  }
  s->Close();  // ends the writer too
  while (!w->finished) co_await w->done.Wait({});
  if (e.error.empty()) e.error = w->error;
  co_return e;
}

ClientConfig BaseConfig(std::string server) {
  ClientConfig cfg;
  cfg.ServerAddr = std::move(server);
  cfg.Protocol = "udp";
  cfg.SendBPS = 12'500'000;
  cfg.RecvBPS = 12'500'000;
  cfg.Auth = B("ab");
  cfg.TLS.ServerName = "localhost";
  cfg.TLS.InsecureSkipVerify = true;
  cfg.TLS.NextProtos = {"hysteria"};
  cfg.QUIC.EnableDatagrams = true;
  cfg.QUIC.KeepAlivePeriod = std::chrono::seconds(10);
  cfg.Congestion = [](std::uint64_t bps) {
    return congestion::NewBrutalSender(static_cast<std::int64_t>(bps));
  };
  return cfg;
}

// Packets per destination port of the redirect rules.
std::map<int, long> PortCounts(const NetnsPair& net) {
  std::string out;
  net.Run(NetnsPair::kB, {"nft", "list", "chain", "ip", "hop", "pre"}, &out);
  std::map<int, long> counts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int port = 0;
    long packets = 0;
    const auto at = line.find("udp dport ");
    if (at != std::string::npos &&
        std::sscanf(line.c_str() + at, "udp dport %d counter packets %ld", &port, &packets) == 2)
      counts[port] = packets;
  }
  return counts;
}

// Ports 20000-20010 redirected to the server's one port: 64 MiB go through byte-exact while the
// client hops every second, and an answer the server sends just before a hop still arrives.
TEST(HysteriaNetns, HopsAcrossAPortRange) {
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl could not make a certificate";
  NetnsPair net;
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  auto sock = SocketIn(net, NetnsPair::kB);
  ASSERT_TRUE(sock);
  const int port = udp::testing::PortOf(*sock).port();
  std::string out;
  bool nftOk = net.Run(NetnsPair::kB, {"nft", "add", "table", "ip", "hop"}, &out) == 0 &&
               net.Run(NetnsPair::kB,
                       {"nft", "add", "chain", "ip", "hop", "pre",
                        "{ type nat hook prerouting priority dstnat ; }"},
                       &out) == 0;
  for (int p = 20000; nftOk && p <= 20010; ++p)
    nftOk = net.Run(NetnsPair::kB,
                    {"nft", "add", "rule", "ip", "hop", "pre", "udp", "dport", std::to_string(p),
                     "counter", "redirect", "to", ":" + std::to_string(port)},
                    &out) == 0;
  if (!nftOk) NETNS_UNAVAILABLE("nft: " + out);

  FixtureOptions o;
  o.recvBPS = 8'000'000;  // 64 MiB take at least 8 s: eight hops or more
  auto srv = std::make_shared<FixtureServer>(o);
  auto ep = testing::StartServer(srv, std::move(sock));
  ClientConfig cfg = BaseConfig(net.AddrB() + ":20000");
  cfg.ServerPorts = "20000-20010";
  cfg.HopInterval = std::chrono::seconds(1);
  auto hopT = std::make_shared<testing::HopTransport>();
  Client client(std::move(cfg), hopT, runtime::DefaultExecutor());
  auto dialer = std::make_shared<NetnsDialer>(net);

  RunSync([](Client& client, std::shared_ptr<NetnsDialer> dialer, testing::HopTransport* hopT,
             std::shared_ptr<FixtureServer> srv) -> Task0 {
    auto s = co_await client.DialTCP("example.com", 80, dialer);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) co_return;
    const std::size_t total = 64 << 20;
    auto e = co_await EchoTransfer(std::shared_ptr<constant::Stream>(std::move(*s)), total);
    EXPECT_EQ(e.bytes, total) << e.error;
    EXPECT_EQ(e.error, "");
    EXPECT_GE(dialer->listens.load(), 6);  // the first socket and at least five hops

    // The answer leaves the server before the client hops and reaches the socket before.
    auto u = co_await client.DialUDP(dialer);
    EXPECT_TRUE(u) << u.error().Message();
    if (!u) co_return;
    auto gate = std::make_shared<FixtureServer::Gate>(runtime::DefaultExecutor());
    {
      std::lock_guard lock(srv->mu);
      srv->gate = gate;
    }
    EXPECT_TRUE(co_await (*u)->WriteTo(B("before the hop"), "1.2.3.4:53"));
    co_await gate->arrived.Wait({});
    const int before = dialer->listens.load();
    co_await hopT->conn->Hop();
    EXPECT_EQ(dialer->listens.load(), before + 1);
    gate->release.Notify();
    (*u)->SetReadDeadline(Clock::now() + std::chrono::seconds(5));
    auto r = co_await (*u)->ReadFrom();
    EXPECT_TRUE(r) << r.error().Message();
    if (r) {
      EXPECT_EQ(r->first, B("before the hop"));
    }
    {
      std::lock_guard lock(srv->mu);
      srv->gate = nullptr;
    }
    gate->release.Notify();
    (*u)->Close();
  }(client, dialer, hopT.get(), srv));

  int portsUsed = 0;
  for (const auto& [p, n] : PortCounts(net)) portsUsed += n > 0;
  EXPECT_GT(portsUsed, 1);
  EXPECT_TRUE(client.Close());
  ep->Close();
  if (hopT->conn) {
    hopT->conn->Close();
    RunSync(hopT->conn->WaitTasks());
  }
}

// 2% loss and 50 ms each way: the fixed-rate controller keeps the goodput (what the server
// receives over 30 s, from the end of the first second on) at 0.8 of the grant or more. The
// grant leaves the sanitized unoptimised build (client and server in this one process) CPU to
// spare: at 2.5 MB/s it used a whole core and fell short for want of CPU, not of the controller.
constexpr std::uint64_t kGrant = 1'250'000;
TEST(HysteriaNetns, BrutalGoodputUnderLoss) {
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl could not make a certificate";
  NetnsPair net({.aToB = {.delayMs = 50, .loss = 0.02, .seed = 7},
                 .bToA = {.delayMs = 50, .loss = 0.02, .seed = 8}});
  if (!net.Ok()) NETNS_UNAVAILABLE(net.Error());
  auto sock = SocketIn(net, NetnsPair::kB);
  ASSERT_TRUE(sock);
  const std::string server = net.AddrB() + ":" + std::to_string(udp::testing::PortOf(*sock).port());
  FixtureOptions o;
  o.recvBPS = kGrant;
  o.discardTcp = true;
  auto srv = std::make_shared<FixtureServer>(o);
  auto ep = testing::StartServer(srv, std::move(sock));
  Client client(BaseConfig(server), transport::DefaultClientTransport(),
                runtime::DefaultExecutor());
  auto dialer = std::make_shared<NetnsDialer>(net);

  RunSync([](Client& client, std::shared_ptr<NetnsDialer> dialer,
             std::shared_ptr<FixtureServer> srv) -> Task0 {
    auto s = co_await client.DialTCP("example.com", 80, dialer);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) co_return;
    const auto start = Clock::now();
    constant::Deadline mark{};
    std::uint64_t atMark = 0;
    Bytes buf(64 << 10, std::byte{0x5a});
    while (Clock::now() < start + std::chrono::seconds(31)) {
      auto w = co_await (*s)->Write(buf);
      EXPECT_TRUE(w) << w.error().Message();
      if (!w) co_return;
      if (mark == constant::Deadline() && Clock::now() >= start + std::chrono::seconds(1)) {
        mark = Clock::now();
        atMark = srv->tcpReceived.load();
      }
    }
    const double secs = std::chrono::duration<double>(Clock::now() - mark).count();
    const double goodput = static_cast<double>(srv->tcpReceived.load() - atMark) / secs;
    EXPECT_GE(goodput, 0.8 * kGrant) << secs << " s measured";
    std::printf("goodput %.0f B/s (%.2f of the grant)\n", goodput, goodput / kGrant);
    (*s)->Close();
  }(client, dialer, srv));

  for (auto side : {NetnsPair::kA, NetnsPair::kB}) {
    const auto shim = net.StopShim(side);
    ASSERT_TRUE(shim);
    EXPECT_GT(shim->dropped, 0u);  // the loss was there, both ways
  }
  EXPECT_TRUE(client.Close());
  ep->Close();
}

}  // namespace
}  // namespace veyra::transport::hysteria::core
