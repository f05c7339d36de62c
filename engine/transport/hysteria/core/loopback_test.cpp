// The client against the fixture server over the engine's QUIC on loopback UDP, over each
// packet carrier.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <set>

#include "engine/common/quic/test_tls.h"
#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria/congestion/brutal.h"
#include "engine/transport/hysteria/core/client.h"
#include "engine/transport/hysteria/core/test_fixture.h"
#include "engine/transport/hysteria/core/test_quic_server.h"
#include "engine/transport/hysteria/transport/quic_session.h"
#include "engine/transport/hysteria/udp/hop_conn.h"
#include "engine/transport/hysteria/udp/obfs_udp_conn.h"
#include "engine/transport/hysteria/udp/test_support.h"

namespace veyra::transport::hysteria::core {
namespace {

namespace asio = boost::asio;
using runtime::RunSync;
using testing::B;
using testing::FixtureServer;
using testing::HopTransport;
using testing::MultiPortConn;
using testing::StartServer;
using Task0 = constant::Task<void>;

struct Carrier {
  const char* name;
  const char* protocol;
  bool xplus;
  bool hop;
};

class HysteriaLoopback : public ::testing::TestWithParam<Carrier> {};

TEST_P(HysteriaLoopback, TcpAndUdp) {
  const Carrier c = GetParam();
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl could not make a certificate";
  auto srv = std::make_shared<FixtureServer>();
  auto key = std::make_shared<obfs::XPlusObfuscator>(B("sesame"));
  // Stays null without xplus. The same pointer goes to the server's wrapper and to the client's
  // config, so both ends use one key.
  obfs::ObfuscatorPtr o;
  if (c.xplus) o = key;
  MultiPortConn* multi = nullptr;
  constant::PacketConnPtr spc;
  if (c.hop) {
    auto m = std::make_unique<MultiPortConn>(3);
    // The raw pointer is taken before ownership moves into spc, so that the port and client counts
    // can be read after the transfer.
    multi = m.get();
    spc = std::move(m);
  } else {
    spc = udp::testing::LoopbackSocket();
  }
  // The addresses are read before spc is wrapped and handed to the server, which leaves it empty
  // here.
  const std::string serverAddr = constant::EndpointOf(spc->LocalAddr())->String();
  const std::string ports = multi ? multi->Ports() : "";
  if (std::string(c.protocol) == "wechat-video")
    spc = udp::NewVideoCallUDPConn(std::move(spc), o);
  else if (o)
    spc = std::make_unique<udp::ObfsUDPConn>(std::move(spc), o);
  auto ep = StartServer(srv, std::move(spc));

  ClientConfig cfg;
  cfg.ServerAddr = serverAddr;
  cfg.ServerPorts = ports;
  cfg.Protocol = c.protocol;
  cfg.SendBPS = 12'500'000;
  cfg.RecvBPS = 12'500'000;
  cfg.Auth = B("ab");
  cfg.Obfuscator = o;
  cfg.TLS.ServerName = "localhost";
  cfg.TLS.InsecureSkipVerify = true;
  cfg.TLS.NextProtos = {"hysteria"};
  cfg.QUIC.EnableDatagrams = true;
  // The client's packets stay at 1280 bytes: loopback's path MTU would carry the 3000-byte
  // datagram below whole.
  cfg.QUIC.DisablePathMTUDiscovery = true;
  cfg.QUIC.KeepAlivePeriod = std::chrono::seconds(10);
  cfg.HopInterval = std::chrono::hours(1);  // the test hops by hand
  std::vector<std::uint64_t> grants;
  std::mutex gmu;
  // Records each rate the client asks a controller for. The lambda holds references to grants and
  // gmu, so both have to outlive the client; they are declared before it and are destroyed after
  // it.
  cfg.Congestion = [&](std::uint64_t bps) {
    std::lock_guard lock(gmu);
    grants.push_back(bps);
    return congestion::NewBrutalSender(static_cast<std::int64_t>(bps));
  };
  auto hopT = std::make_shared<HopTransport>();
  std::shared_ptr<transport::ClientTransport> t =
      c.hop ? std::static_pointer_cast<transport::ClientTransport>(hopT)
            : transport::DefaultClientTransport();
  Client client(std::move(cfg), t, runtime::DefaultExecutor());
  auto dialer = std::make_shared<udp::testing::LoopbackDialer>();

  // The coroutine lambda captures nothing and takes its inputs as parameters, because parameters
  // are kept in the coroutine frame and captures are not.
  RunSync([](Client& client, std::shared_ptr<udp::PacketDialer> dialer, HopTransport* hopT,
             bool hop) -> Task0 {
    auto s = co_await client.DialTCP("example.com", 80, dialer);
    EXPECT_TRUE(s) << s.error().Message();
    // A failed step leaves with co_return after an EXPECT: the ASSERT macros use a plain return,
    // which a coroutine does not allow.
    if (!s) co_return;
    // 4 MiB byte-exact through the echo, hopping with every chunk when asked.
    const std::size_t total = 4 << 20, chunk = 256 << 10;
    Bytes buf(chunk);
    // 4 MiB in chunks of 256 KiB makes 16 rounds, and each echo is read in full before the next
    // write.
    for (std::size_t off = 0; off < total; off += chunk) {
      // The i >> 9 term shifts the pattern every 512 bytes: i = 0 gives 0 and i = 512 gives 1 in
      // the first chunk. Without it the bytes would repeat every 256, and data displaced by 512
      // bytes would still match.
      for (std::size_t i = 0; i < chunk; ++i)
        buf[i] = std::byte(((off + i) * 31 + (i >> 9)) & 0xff);
      auto w = co_await (*s)->Write(buf);
      EXPECT_TRUE(w) << w.error().Message();
      if (!w) co_return;
      // A hop while the chunk and its echo are in flight; the socket before the last one is
      // closed each time, so the server must follow every move for the transfer to go on.
      if (hop && hopT->conn) co_await hopT->conn->Hop();
      Bytes got(chunk);
      auto r = co_await socks5::ReadFull(**s, got);
      EXPECT_TRUE(r) << r.error().Message();
      if (!r) co_return;
      EXPECT_EQ(got, buf) << "at " << off;
      if (got != buf) co_return;
    }
    // UDP: a small packet and one that needs fragments both ways.
    auto u = co_await client.DialUDP(dialer);
    EXPECT_TRUE(u) << u.error().Message();
    if (!u) co_return;
    Bytes big(3000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::byte(i * 7 & 0xff);
    // Each packet is answered before the next is sent, so the replies can be compared in order.
    for (const Bytes& p : {B("hello"), big}) {
      auto w = co_await (*u)->WriteTo(p, "1.2.3.4:53");
      EXPECT_TRUE(w) << w.error().Message();
      auto r = co_await (*u)->ReadFrom();
      EXPECT_TRUE(r) << r.error().Message();
      if (!r) co_return;
      EXPECT_EQ(r->first, p);
      EXPECT_EQ(r->second, "1.2.3.4:53");
    }
    (*u)->Close();
  }(client, dialer, hopT.get(), c.hop));

  // The controller was made once, with 2,500,000 and not the 12,500,000 set in the client's
  // config, so the rate in use is not simply SendBPS.
  EXPECT_EQ(grants, std::vector<std::uint64_t>{2'500'000});
  {
    std::lock_guard lock(srv->mu);
    // One hello for both the TCP stream and the UDP session shows that they shared a connection.
    EXPECT_EQ(srv->hellos.size(), 1u);
    bool fragmented = false;
    // One message with a fragment count above 1 is enough: it shows that the 3000-byte packet did
    // not reach the server whole.
    for (const auto& m : srv->messages) fragmented |= m.fragCount > 1;
    EXPECT_TRUE(fragmented);
  }
  // multi is null for carriers that do not hop. It points into the connection the server now
  // holds, so it is read before the endpoint closes.
  if (multi) {
    EXPECT_GT(multi->PortsUsed().size(), 1u);
    EXPECT_GT(multi->Clients(), 10u);  // 15 hops, each from a new socket
  }
  EXPECT_TRUE(client.Close());
  ep->Close();
  // Nothing of the hopping connection may outlive the test.
  if (hopT->conn) {
    hopT->conn->Close();
    // Close comes first, and the wait then lets the connection's tasks finish before the objects
    // they use go away.
    RunSync(hopT->conn->WaitTasks());
  }
}

// Without the server's stream credit a waiting open ends at its deadline; the try form fails
// at once with the temporary stream-limit error.
TEST(HysteriaSession, StreamCreditWaitEndsAtTheDeadline) {
  if (!quic::testing::TestCert().cred) GTEST_SKIP() << "openssl could not make a certificate";
  auto spc = udp::testing::LoopbackSocket();
  const auto addr = *constant::EndpointOf(spc->LocalAddr());
  // The last argument, 0, is what leaves the client without stream credit.
  auto ep = StartServer(std::make_shared<FixtureServer>(), std::move(spc), 0);
  RunSync([](netip::AddrPort addr) -> Task0 {
    transport::TLSConfig tls;
    tls.ServerName = "localhost";
    tls.InsecureSkipVerify = true;
    tls.NextProtos = {"hysteria"};
    auto d = std::make_shared<udp::testing::LoopbackDialer>();
    auto c = co_await transport::DialSession(udp::testing::LoopbackSocket(), addr, tls, {},
                                             d->Context());
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) co_return;
    auto t = co_await (*c)->OpenStream();
    // The order of the checks matters: the error exists only when the open failed, and QuicOf has
    // to give a non-null result before Temporary is asked.
    EXPECT_TRUE(!t && quic::QuicOf(t.error()) && quic::QuicOf(t.error())->Temporary());
    const auto dl = constant::DeadlineClock::now() + std::chrono::milliseconds(300);
    auto s = co_await (*c)->OpenStreamSync(dl);
    EXPECT_TRUE(!s && s.error().Is(ErrTimeout())) << (s ? "opened" : s.error().Message());
    // The timeout error alone would also fit a call that gave up at once; this check proves that
    // the full 300 ms went by.
    EXPECT_GE(constant::DeadlineClock::now(), dl);
    (*c)->CloseWithError(0, "");
  }(addr));
  ep->Close();
}

INSTANTIATE_TEST_SUITE_P(Carriers, HysteriaLoopback,
                         ::testing::Values(Carrier{"plain", "udp", false, false},
                                           Carrier{"xplus", "udp", true, false},
                                           Carrier{"disguise", "wechat-video", true, false},
                                           Carrier{"disguise_plain", "wechat-video", false, false},
                                           Carrier{"hopping", "udp", false, true},
                                           Carrier{"hopping_xplus", "udp", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veyra::transport::hysteria::core
