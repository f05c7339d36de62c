/*
 * Checks which packet connection each protocol setting yields and what QUICDial hands to its dial
 * function. A loopback dialer stands in for the real one and counts the sockets it opens; the dial
 * function is a stub, so no QUIC handshake takes place. The bodies are coroutines, run to their
 * end by RunSync.
 */
#include "engine/transport/hysteria/transport/transport.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria/udp/hop_conn.h"
#include "engine/transport/hysteria/udp/obfs_udp_conn.h"
#include "engine/transport/hysteria/udp/test_support.h"

namespace veyra::transport::hysteria::transport {
namespace {

using runtime::RunSync;
using Task0 = constant::Task<void>;

TEST(HysteriaTransport, PacketCarriers) {
  RunSync([]() -> Task0 {
    auto d = std::make_shared<udp::testing::LoopbackDialer>();
    const auto server = *netip::AddrPort::Parse("127.0.0.1:443");
    // A one-byte key will do: the test looks at the type of the carrier and sends nothing through
    // it.
    auto x = std::make_shared<obfs::XPlusObfuscator>(std::vector<std::byte>{std::byte{1}});
    struct Case {
      const char* protocol;
      const char* ports;
      bool obfs;
      const char* err;  // null: success
    } cases[] = {
        {"faketcp", "", false, "faketcp is not supported on this platform"},
        {"x", "", false, "unsupported protocol: x"},
        {"udp", "1000-", false, "invalid port range"},
        {"", "", false, nullptr},
        {"udp", "", true, nullptr},
        {"udp", "1000-1002", false, nullptr},
        {"wechat-video", "1000-", false, nullptr},  // the port list is not read
    };
    for (const auto& c : cases) {
      obfs::ObfuscatorPtr o;
      if (c.obfs) o = x;
      const std::string protocol = c.protocol, ports = c.ports;
      auto pc = co_await NewPacketConn(protocol, server, ports, o, std::chrono::seconds(10), d);
      if (c.err) {
        // An unexpected success compares as "", which fails against the text without reading an
        // error that is not there.
        EXPECT_EQ(pc ? "" : pc.error().Message(), c.err) << c.protocol;
        continue;
      }
      EXPECT_TRUE(pc) << c.protocol << ": " << (pc ? "" : pc.error().Message());
      if (!pc) continue;
      auto* p = pc->get();
      // This test has to come first: the video-call case also sets a port list and would otherwise
      // be taken for port hopping.
      if (std::string(c.protocol) == "wechat-video")
        EXPECT_NE(dynamic_cast<udp::VideoCallUDPConn*>(p), nullptr);
      else if (*c.ports)
        EXPECT_NE(dynamic_cast<udp::ObfsUDPHopClientPacketConn*>(p), nullptr);
      else if (c.obfs)
        EXPECT_NE(dynamic_cast<udp::ObfsUDPConn*>(p), nullptr);
      else
        EXPECT_NE(dynamic_cast<net::UdpConn*>(p), nullptr);
      p->Close();
      // Close only tells the hopping connection's tasks to stop. They still have to run to their
      // end on this executor, so the test waits for them before the connection is destroyed.
      if (auto* hop = dynamic_cast<udp::ObfsUDPHopClientPacketConn*>(p)) co_await hop->WaitTasks();
    }
  }());
}

TEST(HysteriaTransport, QUICDialGetsResolvedServerAndContext) {
  RunSync([]() -> Task0 {
    auto d = std::make_shared<udp::testing::LoopbackDialer>();
    netip::AddrPort seen;
    constant::PacketConn* seenPc = nullptr;
    // The stub notes what it was given, closes the packet connection as a failing dial must, and
    // fails with a text that can be recognised in the result.
    ClientTransport t([&](constant::PacketConnPtr pc, netip::AddrPort to, const TLSConfig& tls,
                          const QUICConfig&,
                          veyra::context::Context) -> Task<Result<ConnectionPtr>> {
      seen = to;
      seenPc = pc.get();
      EXPECT_EQ(tls.ServerName, "example.com");
      pc->Close();
      co_return Unexpected("dial failed");
    });
    TLSConfig tls;
    tls.ServerName = "example.com";
    auto r = co_await t.QUICDial("udp", "127.0.0.1:8443", "", tls, {}, nullptr,
                                 std::chrono::seconds(10), d);
    EXPECT_EQ(r ? "" : r.error().Message(), "dial failed");
    EXPECT_EQ(seen.String(), "127.0.0.1:8443");
    // The socket is gone by now; the pointer is only compared with null, not followed.
    EXPECT_NE(seenPc, nullptr);
    // Unresolvable: nothing is opened.
    const int before = d->listens;
    auto u =
        co_await t.QUICDial("udp", "nowhere", "", tls, {}, nullptr, std::chrono::seconds(10), d);
    EXPECT_FALSE(u);
    // The name is resolved before a socket is asked for, so the count must stand still.
    EXPECT_EQ(d->listens, before);
  }());
}

}  // namespace
}  // namespace veyra::transport::hysteria::transport
