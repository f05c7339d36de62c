/*
 * Pins down how listener settings are read, compared and written as text. Tunnel entries go
 * through the YAML parser in both their comma-separated and map forms, Tun records through
 * sorting, equality and the JSON encoder, and server records through String(). Many checks compare
 * exact messages or JSON, so a change of key names, key order or omitted fields shows up here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>

#include "engine/common/yaml/yaml.h"
#include "engine/listener/config/servers.h"
#include "engine/listener/config/tun.h"
#include "engine/listener/config/tunnel.h"

namespace veyra::listener::config {
namespace {

using json = nlohmann::ordered_json;

// Goes through the real YAML parser, so quoting and scalar types count; syntax errors and refused
// settings come back the same way.
Result<Tunnel> ReadTunnel(std::string_view yamlText) {
  auto node = yaml::Parse(yamlText);
  if (!node) return Unexpected(node.error());
  Tunnel t;
  if (Error e = t.UnmarshalYAML(*node); !e.IsNil()) return Unexpected(e);
  return t;
}

// The refused texts cover a wrong number of fields (2 and 5, where 3 or 4 are taken), a network in
// capitals, an empty network after the slash, and a missing port on either side. The accepted one
// shows that blanks around fields are trimmed and the proxy is optional.
TEST(TunnelConfig, Texts) {
  struct Case {
    const char* in;
    const char* err;  // null: accepted
  } cases[] = {
      {"tcp,127.0.0.1:80", "invalid tunnel config tcp,127.0.0.1:80"},
      {"tcp,a:1,b:2,c,d", "invalid tunnel config tcp,a:1,b:2,c,d"},
      {"TCP,a:1,b:2", "invalid tunnel network TCP"},
      {"tcp/,a:1,b:2", "invalid tunnel network "},
      {"tcp,127.0.0.1,10.0.0.1:80", "invalid tunnel target or address 127.0.0.1"},
      {"tcp,127.0.0.1:1,10.0.0.1", "invalid tunnel target or address 10.0.0.1"},
      {"' tcp , [::1]:53 , 10.0.0.1:53 '", nullptr},
  };
  for (const Case& c : cases) {
    auto t = ReadTunnel(c.in);
    if (c.err) {
      ASSERT_FALSE(t) << c.in;
      EXPECT_EQ(t.error().Message(), c.err);
    } else {
      ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
      EXPECT_EQ(t->Address, "[::1]:53");
      EXPECT_EQ(t->Target, "10.0.0.1:53");
      EXPECT_EQ(t->Proxy, "");
    }
  }
}

// The text form splits "tcp/udp" into two networks and takes the fourth field as the proxy.
TEST(TunnelConfig, FullTextAndMap) {
  auto t = ReadTunnel("tcp/udp,127.0.0.1:6553,10.0.0.1:53,group1");
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, (Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "10.0.0.1:53", "group1"}));

  // Maps are taken without checks.
  auto m = ReadTunnel("{network: [sctp], address: x, target: 'y:1', proxy: p}");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Tunnel{{"sctp"}, "x", "y:1", "p"}));
  // A map still needs the right types: a number is no list of networks.
  auto bad = ReadTunnel("{network: 5}");
  EXPECT_FALSE(bad);
}

// The lists are deliberately out of order, and the routes mix address families and two prefix
// lengths of one address, so that sorting has something to decide.
Tun Sample() {
  Tun t;
  t.Enable = true;
  t.DNSHijack = {"udp://any:53", "0.0.0.0:53"};
  t.IncludeUID = {5, 1};
  t.RouteAddress = {*netip::Prefix::Parse("10.0.0.0/8"), *netip::Prefix::Parse("::/0"),
                    *netip::Prefix::Parse("1.0.0.0/8"), *netip::Prefix::Parse("1.0.0.0/7")};
  return t;
}

// Equal compares lists by position, so the same entries in another order differ until both sides
// are sorted.
TEST(TunTest, SortThenEqual) {
  Tun a = Sample(), b = Sample();
  std::swap(b.DNSHijack[0], b.DNSHijack[1]);
  std::reverse(b.RouteAddress.begin(), b.RouteAddress.end());
  EXPECT_FALSE(a.Equal(b));
  a.Sort();
  b.Sort();
  EXPECT_TRUE(a.Equal(b));
  EXPECT_EQ(a.RouteAddress[0].String(), "1.0.0.0/7");
  EXPECT_EQ(a.RouteAddress[1].String(), "1.0.0.0/8");
  EXPECT_EQ(a.RouteAddress[3].String(), "::/0");
  EXPECT_EQ(a.IncludeUID, (std::vector<std::uint32_t>{1, 5}));

  // Any other field makes a difference, the unmasked address of a prefix too.
  for (auto change : std::vector<std::function<void(Tun&)>>{
           [](Tun& t) { t.FileDescriptor = 3; },
           [](Tun& t) { t.IncludeAndroidUser = {10}; },
           [](Tun& t) { t.ExcludePackage = {"x"}; },
           [](Tun& t) { t.Stack = constant::TUNStack::TunMixed; },
           [](Tun& t) { t.Inet6RouteExcludeAddress = {*netip::Prefix::Parse("::1/128")}; },
           [](Tun& t) { t.RouteAddress[0] = *netip::Prefix::Parse("1.1.0.0/7"); },
       }) {
    Tun c = a;
    change(c);
    EXPECT_FALSE(a.Equal(c));
  }
}

// An unset record leaves out its MTU and addresses, yet writes file-descriptor as 0. Comparing the
// whole dump fixes the key order too.
TEST(TunTest, JsonOmitsZeroFieldsButFileDescriptor) {
  Tun t;
  auto j = structure::Encode(t, "json");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(),
            R"({"enable":false,"device":"","stack":"gVisor","dns-hijack":[],"auto-route":false,)"
            R"("auto-detect-interface":false,"file-descriptor":0})");
  t.MTU = 9000;
  t.Inet4Address = {*netip::Prefix::Parse("198.18.0.1/16")};
  j = structure::Encode(t, "json");
  EXPECT_EQ((*j)["mtu"], 9000);
  EXPECT_EQ((*j)["inet4-address"], json::array({"198.18.0.1/16"}));
}

// Names are matched without regard to case, and an unknown one is an error, not a fall back to the
// default stack.
TEST(TunTest, StackReadsInAnyCase) {
  structure::Decoder d({.TagKey = "yaml", .KeepAbsent = true});
  Tun t;
  ASSERT_TRUE(d.Decode(json{{"stack", "SYSTEM"}}, t));
  EXPECT_EQ(t.Stack, constant::TUNStack::TunSystem);
  auto r = d.Decode(json{{"stack", "lwip"}}, t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid tun stack");
}

TEST(PrefixSliceTest, Conversion) {
  auto ok = StringSliceToNetipPrefixSlice({"10.0.0.0/8", "fd00::/8"});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)[1].String(), "fd00::/8");
  EXPECT_TRUE(StringSliceToNetipPrefixSlice({})->empty());
  EXPECT_FALSE(StringSliceToNetipPrefixSlice({"10.0.0.0/8", "10.0.0.1"}));
  EXPECT_FALSE(StringSliceToNetipPrefixSlice({""}));
}

// The texts differ in key style: the Shadowsocks record writes "Enable" and "Udp", while the Tuic
// one writes "enable" and "private-key". Within a record, unset optional fields are left out, but
// brutal's `enabled` is written even when false.
TEST(ServerTextTest, Forms) {
  ShadowsocksServer ss;
  ss.Enable = true;
  ss.Listen = "127.0.0.1:1";
  ss.Password = "p";
  ss.Cipher = "aes-128-gcm";
  EXPECT_EQ(ss.String(),
            R"({"Enable":true,"Listen":"127.0.0.1:1","Password":"p","Cipher":"aes-128-gcm",)"
            R"("Udp":false,"mux-option":{"brutal":{"enabled":false}}})");

  TuicServer tuic;
  tuic.Enable = true;
  tuic.Listen = ":443";
  // Given as b then a, but expected in name order, so the text does not depend on the order of
  // input.
  tuic.Users = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(tuic.String(),
            R"({"enable":true,"listen":":443","users":{"a":"1","b":"2"},"certificate":"",)"
            R"("private-key":"","mux-option":{"brutal":{"enabled":false}}})");

  TrojanServer trojan;
  trojan.MuxOption.Padding = true;
  trojan.MuxOption.Brutal.Up = "10 Mbps";
  std::string text = trojan.String();
  // The full text is long, so just the nested parts are looked for; they show that nested records
  // are written even when empty.
  EXPECT_NE(text.find(R"("RealityConfig":{"Dest":"","PrivateKey":"","ShortID":[],)"),
            std::string::npos);
  EXPECT_NE(text.find(R"("MuxOption":{"padding":true,"brutal":{"enabled":false,"up":"10 Mbps"}})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("TrojanSSOption":{"Enabled":false,"Method":"","Password":""})"),
            std::string::npos);

  Hysteria2Server h;
  h.Enable = true;
  // A window of 7 has to appear, while limits left at zero do not, so the text below has no other
  // trailing keys.
  h.MaxConnectionReceiveWindow = 7;
  EXPECT_EQ(h.String(),
            R"({"enable":true,"listen":"","certificate":"","private-key":"",)"
            R"("mux-option":{"brutal":{"enabled":false}},"max-connection-receive-window":7})");
  EXPECT_EQ(AnyTLSServer{}.String(),
            R"({"enable":false,"listen":"","certificate":"","private-key":""})");

  // Equal records give equal texts; any change shows.
  VlessServer v1, v2;
  // Both records get the same users, so the ShortID set further down is the one thing that can
  // make their texts differ.
  v1.Users = v2.Users = {{"u", "id", "xtls-rprx-vision"}};
  EXPECT_EQ(v1.String(), v2.String());
  v2.RealityConfig.ShortID = {"ab"};
  EXPECT_NE(v1.String(), v2.String());
  VmessServer vm;
  vm.Users = {{"u", "id", 4}};
  EXPECT_NE(vm.String().find(R"("Users":[{"Username":"u","UUID":"id","AlterID":4}])"),
            std::string::npos);
}

}  // namespace
}  // namespace veyra::listener::config
