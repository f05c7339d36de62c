// What the TUN inbound decides without a device: DNS hijacking, uid ranges and the errors of
// New that come before anything is opened.
#include "engine/listener/tun/tun.h"

#include <gtest/gtest.h>

#include "engine/listener/http/test_support.h"

namespace veyra::listener::tun {
namespace {

netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }

TEST(TunHandler, ShouldHijackDns) {
  auto h = [](std::vector<const char*> adds) {
    std::vector<netip::AddrPort> l;
    for (auto a : adds) l.push_back(AP(a));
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
  for (const auto& c : cases) EXPECT_EQ(h(c.adds).ShouldHijackDns(AP(c.dst)), c.want) << c.dst;
  // An invalid entry (the last address's successor) matches nothing.
  Handler bad(nullptr, {netip::AddrPort(netip::Addr(), 53)});
  EXPECT_FALSE(bad.ShouldHijackDns(AP("10.1.2.3:53")));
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

}  // namespace
}  // namespace veyra::listener::tun
