// What the TUN inbound decides without a device: DNS hijacking, uid ranges and the errors of
// New that come before anything is opened.
#include "engine/listener/tun/tun.h"

#include <gtest/gtest.h>

#include "engine/common/runtime/runtime.h"
#include "engine/common/runtime/sync.h"
#include "engine/listener/http/test_support.h"
#include "engine/listener/tun/udp_flows.h"

namespace veyra::listener::tun {
namespace {

netip::AddrPort AddrOf(const char* s) { return *netip::AddrPort::Parse(s); }

TEST(TunHandler, ShouldHijackDns) {
  auto h = [](std::vector<const char*> adds) {
    std::vector<netip::AddrPort> l;
    for (auto a : adds) l.push_back(AddrOf(a));
    return Handler(nullptr, l);
  };
  struct Case {
    std::vector<const char*> adds;
    const char* dst;
    bool want;
  } cases[] = {
      // any:53 (parsed as 0.0.0.0:53) takes every destination on port 53 and nothing else.
      {{"0.0.0.0:53"}, "10.1.2.3:53", true},
      {{"0.0.0.0:53"}, "[2001:db8::1]:53", true},
      {{"0.0.0.0:53"}, "10.1.2.3:54", false},
      // tcp://10.0.0.53:53: only that address, the scheme is not read.
      {{"10.0.0.53:53"}, "10.0.0.53:53", true},
      {{"10.0.0.53:53"}, "10.0.0.54:53", false},
      {{"10.0.0.53:53"}, "10.0.0.53:5353", false},
      // 0.0.0.0:5353: every destination on 53, on 5353 only 0.0.0.0 itself.
      {{"0.0.0.0:5353"}, "10.1.2.3:53", true},
      {{"0.0.0.0:5353"}, "10.1.2.3:5353", false},
      {{"0.0.0.0:5353"}, "0.0.0.0:5353", true},
      // Loopback on 53 always; the TUN's own DNS address by its entry.
      {{}, "127.0.0.1:53", true},
      {{}, "[::1]:53", true},
      {{}, "127.0.0.1:5353", false},
      {{"198.18.0.2:53"}, "198.18.0.2:53", true},
  };
  for (const auto& c : cases) EXPECT_EQ(h(c.adds).ShouldHijackDns(AddrOf(c.dst)), c.want) << c.dst;
  // An invalid entry (the last address's successor) matches nothing.
  Handler bad(nullptr, {netip::AddrPort(netip::Addr(), 53)});
  EXPECT_FALSE(bad.ShouldHijackDns(AddrOf("10.1.2.3:53")));
}

TEST(TunHandler, ParseRange) {
  auto r = ParseRange({{1, 1}}, {"0x10:0x20", "0o7:0b11", "5:1", "010:20"});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<netlink::UidRange> want = {{1, 1}, {16, 32}, {7, 3}, {5, 1}, {8, 20}};
  EXPECT_EQ(*r, want);
}

TEST(TunListener, NewFailsBeforeOpeningAnything) {
  testing::FakeTunnel t;
  struct Case {
    std::function<void(config::Tun&)> set;
    const char* want;
  } cases[] = {
      {[](auto& c) { c.IncludeUIDRange = {"1000"}; },
       "parse include_uid_range: missing ':' in range: 1000"},
      {[](auto& c) { c.IncludeUIDRange = {":5"}; },
       "parse include_uid_range: missing range start: :5"},
      {[](auto& c) { c.ExcludeUIDRange = {"5:"}; },
       "parse exclude_uid_range: missing range end: 5:"},
      {[](auto& c) { c.ExcludeUIDRange = {"x:5"}; },
       "parse exclude_uid_range: parse range start: strconv.ParseUint: parsing \"x\": invalid "
       "syntax"},
      {[](auto& c) { c.IncludeUIDRange = {"1:4294967296"}; },
       "parse include_uid_range: parse range end: strconv.ParseUint: parsing \"4294967296\": value "
       "out of range"},
      {[](auto& c) { c.DNSHijack = {"udp://nowhere"}; },
       "parse dns-hijack url error: invalid address and port \"nowhere\""},
  };
  for (const auto& c : cases) {
    config::Tun cfg;
    cfg.Enable = true;
    cfg.Device = "utun9";
    c.set(cfg);
    auto l = Listener::New(cfg, &t);
    ASSERT_FALSE(l) << c.want;
    EXPECT_EQ(l.error().Message(), c.want);
  }
}

TEST(UdpFlows, OneConnectionPerPairAndABoundedTable) {
  struct Sent {
    netip::AddrPort from, to;
    std::string data;
  };
  std::vector<Sent> sent;
  std::vector<std::shared_ptr<constant::PacketConn>> conns;
  UdpFlows flows(
      [&](netip::AddrPort from, netip::AddrPort to, std::uint16_t,
          std::span<const std::uint8_t> p) -> constant::Task<Result<void>> {
        sent.push_back({from, to, std::string(p.begin(), p.end())});
        co_return Result<void>{};
      },
      [&](std::shared_ptr<constant::PacketConn> c, netip::AddrPort, netip::AddrPort) {
        conns.push_back(std::move(c));
      },
      std::chrono::seconds(300), 2);
  auto in = [&](const char* src, const char* payload) {
    std::string p(payload);
    flows.Input(AddrOf(src), AddrOf("10.0.1.2:7"), 0,
                {reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
  };
  in("10.0.0.2:1000", "a");
  in("10.0.0.2:1000", "b");  // the same pair: the same flow
  in("10.0.0.3:1000", "c");
  in("10.0.0.4:1000", "d");  // over the bound: the flow seen least recently ends
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(flows.Size(), 2u);
  std::array<std::byte, 16> buf;
  EXPECT_FALSE(runtime::RunSync(conns[0]->ReadFrom(buf)));
  auto r = runtime::RunSync(conns[1]->ReadFrom(buf));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), r->first), "c");
  EXPECT_EQ(constant::EndpointOf(r->second), AddrOf("10.0.1.2:7"));
  // An answer leaves as a packet to the flow's source, from whatever address it names.
  std::string answer = "pong";
  ASSERT_TRUE(runtime::RunSync(
      conns[1]->WriteTo({reinterpret_cast<const std::byte*>(answer.data()), answer.size()},
                        constant::MakeUDPAddr(AddrOf("10.9.9.9:53")))));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].from, AddrOf("10.9.9.9:53"));
  EXPECT_EQ(sent[0].to, AddrOf("10.0.0.3:1000"));
  EXPECT_EQ(sent[0].data, "pong");
  // The other family cannot be carried on this flow's packets.
  EXPECT_FALSE(runtime::RunSync(
      conns[1]->WriteTo({reinterpret_cast<const std::byte*>(answer.data()), answer.size()},
                        constant::MakeUDPAddr(AddrOf("[2001:db8::1]:53")))));
  flows.Close();
  EXPECT_FALSE(runtime::RunSync(conns[2]->ReadFrom(buf)));
}

}  // namespace
}  // namespace veyra::listener::tun
