#include "engine/adapter/outbound/hysteria2.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "engine/common/runtime/sync.h"
#include "engine/transport/hysteria/udp/hop_conn.h"

namespace veyra::adapter::outbound {
namespace {

// The smallest option these tests start from; each changes just the fields it is about. The server
// is an IP literal, so resolving it needs no DNS lookup.
Hysteria2Option Opt() {
  Hysteria2Option o;
  o.Name = "h";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Password = "pw";
  return o;
}

// Runs a table of type and password pairs. The "Salamander" row pins that the type is
// case-sensitive.
TEST(Hysteria2Outbound, ObfuscationOptions) {
  struct Case {
    const char* obfs;
    const char* password;
    const char* error;  // null: accepted
  } cases[] = {
      {"", "", nullptr},
      {"", "ignored", nullptr},
      {"salamander", "", "missing obfs password"},
      {"xor", "", "missing obfs password"},  // the password is checked first
      {"xor", "k", "unknown obfs type: xor"},
      {"Salamander", "k", "unknown obfs type: Salamander"},
      {"salamander", "k", nullptr},
  };
  for (const auto& c : cases) {
    auto o = Opt();
    o.Obfs = c.obfs;
    o.ObfsPassword = c.password;
    auto s = NewHysteria2Setup(o);
    if (!c.error) {
      ASSERT_TRUE(s) << c.obfs << ": " << s.error().Message();
      // A password given without a type must not reach the client, so the expected value is empty
      // whenever obfs is.
      EXPECT_EQ(s->Client.SalamanderPassword, *c.obfs ? c.password : "");
      continue;
    }
    ASSERT_FALSE(s) << c.obfs;
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

TEST(Hysteria2Outbound, PortsAndHopInterval) {
  auto o = Opt();
  o.Ports = "1000-1002,2000";
  auto s = NewHysteria2Setup(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->HopAddrs, (std::vector<std::string>{"127.0.0.1:1000", "127.0.0.1:1001",
                                                    "127.0.0.1:1002", "127.0.0.1:2000"}));
  EXPECT_EQ(s->Client.HopInterval, std::chrono::seconds(30));
  EXPECT_EQ(s->Addr, "127.0.0.1:443");
  // The pick is among the hopping ports, never "port".
  std::set<std::uint16_t> seen;
  // The pick is random, so it is sampled: with four equally likely ports, 64 draws all landing on
  // one has odds of about 1 in 4 to the 63rd power.
  for (int i = 0; i < 64; ++i) {
    auto a = runtime::RunSync(s->Client.ServerAddress(context::Context::Background()));
    ASSERT_TRUE(a);
    seen.insert(a->port());
  }
  for (auto p : seen) EXPECT_TRUE(p == 1000 || p == 1001 || p == 1002 || p == 2000) << p;
  EXPECT_GT(seen.size(), 1u);
  // The socket is the hopping connection, on the first address's IP and the list's ports.
  ASSERT_TRUE(s->Client.HopConn);
  auto pc = runtime::RunSync(s->Client.HopConn(context::Context::Background(),
                                                *netip::AddrPort::Parse("127.0.0.1:1001")));
  ASSERT_TRUE(pc) << pc.error().Message();
  // The cast proves which connection type was built and gives access to Hop and CurrentServer. The
  // pointer is borrowed from pc, which must outlive it.
  auto* hop = dynamic_cast<transport::hysteria::udp::ObfsUDPHopClientPacketConn*>(pc->get());
  ASSERT_NE(hop, nullptr);
  EXPECT_EQ(hop->HopInterval(), std::chrono::seconds(30));
  std::set<std::uint16_t> hopped;
  // The port is read before each hop, so the first sample is the starting one. The IP must stay
  // the same throughout while the port moves.
  for (int i = 0; i < 32; ++i) {
    const auto at = hop->CurrentServer();
    EXPECT_EQ(at.addr().String(), "127.0.0.1");
    hopped.insert(at.port());
    runtime::RunSync(hop->Hop());
  }
  for (auto p : hopped) EXPECT_TRUE(p == 1000 || p == 1001 || p == 1002 || p == 2000) << p;
  EXPECT_GT(hopped.size(), 1u);
  // Close comes before the wait on WaitTasks, and both run while pc still owns the object.
  hop->Close();
  runtime::RunSync(hop->WaitTasks());

  struct Interval {
    // Covers unset, below the floor, negative, exactly on the floor and above it. 5 stays 5
    // because only smaller values are raised.
    int given, want;
  } intervals[] = {{0, 30}, {2, 5}, {-10, 5}, {5, 5}, {45, 45}};
  for (const auto& c : intervals) {
    auto h = Opt();
    h.Ports = "5000";
    h.HopInterval = c.given;
    auto r = NewHysteria2Setup(h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Client.HopInterval, std::chrono::seconds(c.want)) << c.given;
    // The adjusted value must be in the option too, not only in the client settings.
    EXPECT_EQ(r->Option.HopInterval, c.want);
  }
  // No ports: no hopping, and "port" is the address.
  auto plain = NewHysteria2Setup(Opt());
  EXPECT_EQ(plain->Client.HopInterval, std::chrono::seconds(0));
  EXPECT_FALSE(plain->Client.HopConn);
  EXPECT_EQ(runtime::RunSync(plain->Client.ServerAddress(context::Context::Background()))->port(),
            443);
}

// A usable port does not excuse a bad list: the last two rows have port 443 and still fail with
// the parser's message. "*" parses but lists no ports, so port 0 remains an error there.
TEST(Hysteria2Outbound, PortErrors) {
  std::string many;
  // Builds "1000,1001" and so on up to 1028: 29 single-port entries, one over the limit of 28. The
  // first entry gets no leading comma.
  for (int i = 0; i < 29; ++i) many += (i ? "," : "") + std::to_string(1000 + i);
  struct Case {
    int port;
    std::string ports;
    const char* error;
  } cases[] = {
      {0, "", "invalid port"},
      {0, "*", "invalid port"},
      {443, many, "intRanges error, too many ranges to use, maximum support 28 ranges"},
      {443, "1-x", "intRanges error"},
  };
  for (const auto& c : cases) {
    auto o = Opt();
    o.Port = c.port;
    o.Ports = c.ports;
    auto s = NewHysteria2Setup(o);
    ASSERT_FALSE(s) << c.ports;
    EXPECT_EQ(s.error().Message(), c.error) << c.ports;
  }
  // The counterpart to the failures: port 0 is accepted when the list supplies ports, here 11 of
  // them.
  auto o = Opt();
  o.Port = 0;
  o.Ports = "20000-20010";
  EXPECT_TRUE(NewHysteria2Setup(o));
}

TEST(Hysteria2Outbound, DefaultsRatesAndTLS) {
  auto s = NewHysteria2Setup(Opt());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Client.UdpMTU, 1197);
  EXPECT_EQ(s->Option.UdpMTU, 1197);
  EXPECT_EQ(s->Client.SendBPS, 0u);
  EXPECT_EQ(s->Client.ReceiveBPS, 0u);
  EXPECT_EQ(s->Client.TLS.serverName, "127.0.0.1");
  EXPECT_TRUE(s->Client.ALPN.empty());  // the client's own "h3"
  auto o = Opt();
  // One rate without a unit and one with: 100 megabits is 100000000 / 8 = 12500000 bytes per
  // second, and 20 gives 2500000.
  o.Up = "100";
  o.Down = "20 Mbps";
  o.SNI = "real.example";
  o.ALPN = {"h3", "h3-29"};
  o.UdpMTU = 1400;
  o.SkipCertVerify = true;
  o.MaxStreamReceiveWindow = 1 << 20;
  auto t = NewHysteria2Setup(o);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Client.SendBPS, 12500000u);
  EXPECT_EQ(t->Client.ReceiveBPS, 2500000u);
  EXPECT_EQ(t->Client.TLS.serverName, "real.example");
  EXPECT_TRUE(t->Client.TLS.insecureSkipVerify);
  EXPECT_EQ(t->Client.ALPN, o.ALPN);
  EXPECT_EQ(t->Client.UdpMTU, 1400);
  EXPECT_EQ(t->Client.QUIC.MaxStreamReceiveWindow, 1u << 20);
  // An IPv6 server needs brackets when joined, or its colons would run into the port's.
  auto v6 = Opt();
  v6.Server = "::1";
  EXPECT_EQ(NewHysteria2Setup(v6)->Addr, "[::1]:443");
  // The TLS completion's errors come back unchanged.
  auto badPin = Opt();
  // "zz" is not hexadecimal, so the setup must fail rather than go on without the pin.
  badPin.Fingerprint = "zz";
  EXPECT_FALSE(NewHysteria2Setup(badPin));
}

}  // namespace
}  // namespace veyra::adapter::outbound
