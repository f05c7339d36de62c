/*
 * Feeds small YAML profiles through Parse and checks the Config that comes out, the exact error
 * texts, and the process-wide settings left behind. Helpers turn results into plain strings, so an
 * expectation can be one comparison. Several tests touch state shared by the process, such as the
 * tunnel mode, the user agent or the interface source, so they set the values they compare with
 * first. Others cover the lifetime of parsed objects, the scope of TemporaryGeneral and the JSON
 * form of General.
 */
#include "engine/config/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/component/geodata/geodata.h"
#include "engine/component/http/http.h"
#include "engine/component/iface/iface.h"
#include "engine/listener/auth/auth.h"

namespace veyra::config {
namespace {

using Strings = std::vector<std::string>;

// Returns null after a failed parse. EXPECT records the failure but does not stop the test, so a
// caller that wants to stop there adds ASSERT_TRUE.
ConfigPtr MustParse(std::string_view yaml) {
  auto c = Parse(yaml);
  EXPECT_TRUE(c) << yaml << ": " << (c ? "" : c.error().Message());
  return c ? *c : nullptr;
}

// Success is reported as "ok", so a case that should fail but parses shows up as a plain string
// mismatch.
std::string ParseError(std::string_view yaml) {
  auto c = Parse(yaml);
  return c ? "ok" : c.error().Message();
}

// Keys come out in the table's own order, which is alphabetical for std::map, whatever the order
// in the profile.
Strings Keys(const auto& table) {
  Strings out;
  for (const auto& [name, v] : table) out.push_back(name);
  return out;
}

Strings Texts(const std::vector<netip::Prefix>& ps) {
  Strings out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(Parse, EmptyProfile) {
  auto c = MustParse("");
  ASSERT_TRUE(c);
  // The built-in proxies exist even when the profile names none.
  EXPECT_EQ(Keys(c->Proxies),
            (Strings{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT", "REJECT-DROP"}));
  EXPECT_TRUE(c->Rules.empty());
  EXPECT_FALSE(c->DNS->Enable);
  EXPECT_FALSE(c->General->Tun.Enable);
  EXPECT_EQ(Texts(c->General->Tun.Inet4Address), Strings{"198.18.0.1/30"});
  EXPECT_TRUE(c->Listeners.empty());
  EXPECT_TRUE(c->SubRules);
  ASSERT_TRUE(c->Sniffer);
  EXPECT_FALSE(c->Sniffer->Enable);
}

TEST(Parse, TunAddressFollowsTheFakeIPRange) {
  auto c = MustParse(
      "dns: {enable: true, enhanced-mode: fake-ip, fake-ip-range: 10.0.0.1/8, nameserver: "
      "[1.1.1.1]}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(Texts(c->General->Tun.Inet4Address), Strings{"10.0.0.1/30"});

  c = MustParse(
      "dns: {enable: true, enhanced-mode: redir-host, fake-ip-range: bogus, nameserver: "
      "[1.1.1.1]}\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(Texts(c->General->Tun.Inet4Address), Strings{"198.18.0.1/30"});

  // With IPv6 off the address is cleared without looking at the interfaces, so the result does not
  // depend on the machine running the test.
  c = MustParse("ipv6: false\ntun: {enable: true, inet6-address: ['fdfe:dcba:9876::1/126']}\n");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->General->Tun.Enable);
  EXPECT_TRUE(c->General->Tun.Inet6Address.empty());
}

TEST(Parse, TunIPv6NeedsAGlobalAddress) {
  namespace iface = component::iface;
  // Replaces the machine's interfaces with a single eth0 holding the given prefixes. The source
  // captures the table pointer by value, which keeps the table alive after the lambda returns.
  auto with = [](std::vector<std::string> addrs) {
    iface::Interface i;
    i.Name = "eth0";
    for (const auto& a : addrs) i.Addresses.push_back(*netip::Prefix::Parse(a));
    auto t = std::make_shared<iface::Table>();
    (*t)["eth0"] = i;
    iface::detail::SetSource([t]() -> Result<iface::TablePtr> { return iface::TablePtr(t); }, {});
    // Without this, a table read earlier could still be served in place of the new one.
    iface::FlushCache();
  };
  const char* profile = "ipv6: true\ntun: {inet6-address: ['fdfe:dcba:9876::1/126']}\n";
  // None of the three counts: the first is IPv4, the second is link-local, and the third is an
  // IPv4 address in IPv6 form that unwraps to 8.8.8.8.
  with({"192.168.1.2/24", "fe80::1/64", "::ffff:8.8.8.8/128"});
  EXPECT_FALSE(verifyIP6());
  EXPECT_TRUE(MustParse(profile)->General->Tun.Inet6Address.empty());
  with({"192.168.1.2/24", "2001:db8:1::2/64"});
  EXPECT_TRUE(verifyIP6());
  EXPECT_EQ(Texts(MustParse(profile)->General->Tun.Inet6Address), Strings{"fdfe:dcba:9876::1/126"});
  // Takes the made-up interfaces away again, so that later tests do not see them.
  iface::detail::SetSource({}, {});
  iface::FlushCache();
}

TEST(Parse, Listeners) {
  struct Case {
    const char* yaml;
    const char* error;
  } cases[] = {
      {"listeners: [{name: x, type: HTTP}]", "proxy 0: unsupport proxy type: HTTP"},
      {"listeners: [{name: x}]", "proxy 0: missing type"},
      {"listeners: [{type: http}]", "proxy 0: key 'name' missing"},
      {"listeners: [{name: x, type: http, port: 1}, {name: x, type: socks, port: 2}]",
       "listener x is the duplicate name"},
      {"listeners: [{name: x, type: tun, stack: foo}]", "proxy 0: invalid tun stack"},
      {"listeners: [{name: x, type: http}, {name: y, type: http, listen: localhost}]",
       "proxy 1: ParseAddr(\"localhost\"): unable to parse IP"},
  };
  // Whole messages are compared, index included. In the last case the first listener is valid, so
  // the error carries index 1.
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.yaml), c.error) << c.yaml;

  auto c = MustParse(
      "listeners:\n"
      "  - {name: t, type: tuic, certificate: c, private-key: k}\n"
      "  - {name: s, type: socks, port: '7890,7891-7893'}\n");
  ASSERT_TRUE(c);
  // "t" is declared first but listed second, because the table is sorted by name.
  ASSERT_EQ(Keys(c->Listeners), (Strings{"s", "t"}));
  auto tuic = std::dynamic_pointer_cast<listener::inbound::Tuic>(c->Listeners["t"]);
  ASSERT_TRUE(tuic);
  // The profile leaves these options out, so the values checked here are the defaults of the
  // listener.
  EXPECT_EQ(tuic->Server().CongestionController, "bbr");
  EXPECT_EQ(tuic->Server().MaxIdleTime, 15000);
  EXPECT_EQ(tuic->Server().AuthenticationTimeout, 1000);
  EXPECT_EQ(tuic->Server().ALPN, Strings{"h3"});
  EXPECT_EQ(tuic->Server().MaxUdpRelayPacketSize, 1500);
  auto socks = std::dynamic_pointer_cast<listener::inbound::Socks>(c->Listeners["s"]);
  ASSERT_TRUE(socks);
  EXPECT_TRUE(socks->UDP());
  // The port text mixes a single port and a range; 7891-7893 expands to three ports, which makes
  // four addresses with 7890.
  EXPECT_EQ(socks->RawAddress(), "0.0.0.0:7890,0.0.0.0:7891,0.0.0.0:7892,0.0.0.0:7893");
}

TEST(Parse, SnifferAuthenticationAndTunnels) {
  auto c = MustParse(
      "sniffer: {enable: true, sniff: {tls: {ports: [443]}}}\n"
      "authentication: ['u:p:q', 'x']\n"
      "tunnels: [{network: [tcp], address: '127.0.0.1:1', target: 'a:1'}]\n");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->Sniffer->Sniffers.size(), 1u);
  auto tls = c->Sniffer->Sniffers.find(component::sniffer::Type::TLS);
  ASSERT_NE(tls, c->Sniffer->Sniffers.end());
  EXPECT_EQ(tls->second.Ports.String(), "443");
  // Two texts go in and one user comes out: 'x' has no colon and is skipped, while 'u:p:q' is cut
  // at its first colon.
  ASSERT_EQ(c->Users.size(), 1u);
  EXPECT_EQ(c->Users[0].User, "u");
  EXPECT_EQ(c->Users[0].Pass, "p:q");
  // The tunnel names no proxy, so the check against the proxy table does not apply to it.
  EXPECT_EQ(c->Tunnels.size(), 1u);

  EXPECT_EQ(ParseError("sniffer: {enable: true, sniff: {ftp: {ports: [21]}}}"),
            "not find the sniffer[ftp]");
  EXPECT_EQ(ParseError("sniffer: {enable: true, sniffing: [ftp]}"), "not find the sniffer[ftp]");
  EXPECT_EQ(ParseError("tunnels: [{network: [tcp], address: '127.0.0.1:1', target: 'a:1', "
                       "proxy: nope}]"),
            "tunnel proxy nope not found");
  // "sniff" wins over "sniffing" without a word.
  c = MustParse("sniffer: {enable: true, sniffing: [ftp], sniff: {http: {ports: [80]}}}");
  ASSERT_TRUE(c);
  // "ftp" is an unknown sniffer and would have failed the parse, so getting here shows that the
  // old list was not read.
  EXPECT_TRUE(c->Sniffer->Sniffers.contains(component::sniffer::Type::HTTP));
}

TEST(Parse, FailedParseRestoresTheSettings) {
  tunnel::SetMode(TunnelMode::Direct);
  component::http::SetUA("before/1");
  component::geodata::SetLoader("standard");
  // The unknown rule target fails only after the temporary settings are in force and the proxy
  // group is built, so this exercises the restore on an early return.
  EXPECT_NE(ParseError("mode: global\nglobal-ua: during/2\ngeodata-loader: memconservative\n"
                       "proxy-groups: [{name: g, type: url-test, url: 'http://127.0.0.1:1/', "
                       "interval: 300, proxies: [DIRECT]}]\n"
                       "rules: ['MATCH,missing']\n"),
            "ok");
  EXPECT_EQ(tunnel::Mode(), TunnelMode::Direct);
  EXPECT_EQ(component::http::UA(), "before/1");
  EXPECT_EQ(component::geodata::LoaderName(), "standard");

  // A successful parse restores them too; the executor applies them for good.
  ASSERT_TRUE(MustParse("mode: global\nglobal-ua: during/2\n"));
  EXPECT_EQ(tunnel::Mode(), TunnelMode::Direct);
  EXPECT_EQ(component::http::UA(), "before/1");
}

// A group's check timer starts when the group is built; it must not keep the parsed objects.
TEST(Parse, DroppingTheConfigEndsItsObjects) {
  auto c = MustParse(
      "proxy-groups: [{name: g, type: url-test, url: 'http://127.0.0.1:1/', interval: 300, "
      "proxies: [DIRECT]}]\n");
  ASSERT_TRUE(c);
  // A weak pointer to const void can watch an object of any type without keeping it alive, so
  // groups and providers are tracked the same way.
  std::weak_ptr<const void> group = c->Proxies.at("g");
  std::vector<std::weak_ptr<const void>> providers;
  for (const auto& [name, p] : c->Providers) providers.push_back(p);
  // Guards the last loop, which would pass without checking anything if the list were empty.
  ASSERT_FALSE(providers.empty());
  c.reset();
  // Fails if a timer, or a cycle between a group and its provider, still owns the object once the
  // Config is gone.
  EXPECT_TRUE(group.expired());
  for (const auto& p : providers) EXPECT_TRUE(p.expired());
}

TEST(TemporaryGeneral, AppliesForItsScope) {
  General g;
  g.Mode = TunnelMode::Global;
  g.GlobalUA = "scoped/1";
  g.GeoXUrl.Mmdb = "http://127.0.0.1/m";
  tunnel::SetMode(TunnelMode::Rule);
  // Read after the mode is set to Rule, so the snapshot differs from the Global mode of the record
  // and a missed restore would show.
  auto before = ReadGeneralSettings();
  {
    TemporaryGeneral t(g);
    EXPECT_EQ(tunnel::Mode(), TunnelMode::Global);
    EXPECT_EQ(component::http::UA(), "scoped/1");
    EXPECT_EQ(component::geodata::MmdbUrl(), "http://127.0.0.1/m");
  }
  auto after = ReadGeneralSettings();
  EXPECT_EQ(after.Mode, before.Mode);
  EXPECT_EQ(after.GlobalUA, before.GlobalUA);
  EXPECT_EQ(after.GeoXUrl.Mmdb, before.GeoXUrl.Mmdb);
  // The record leaves the keep-alive time at 0, so the value in force should be the same before,
  // during and after the scope.
  EXPECT_EQ(after.KeepAliveIdle, before.KeepAliveIdle);
}

TEST(General, JSONUsesItsOwnGeoKeys) {
  auto c = MustParse("geox-url: {geoip: a, mmdb: b, asn: c, geosite: d}\nmode: rule\n");
  ASSERT_TRUE(c);
  auto j = MarshalGeneralJSON(*c->General);
  ASSERT_TRUE(j);
  // Comparing the dumped text also fixes the key order, which ordered_json keeps as inserted.
  EXPECT_EQ((*j)["geox-url"].dump(), R"({"geo-ip":"a","mmdb":"b","asn":"c","geo-site":"d"})");
  EXPECT_EQ((*j)["mode"], "rule");
  // Fields of the embedded Inbound record appear at the top level of the object, not under a key
  // of their own.
  EXPECT_TRUE(j->contains("port"));
  EXPECT_TRUE(j->contains("tun"));
}

TEST(Parse, BadInputIsAnError) {
  // The inputs break at different points: a number where a list belongs, an unknown rule target, a
  // listener that is not a map, and malformed YAML. Only the presence of an error is required, not
  // its wording.
  for (const char* y : {"proxies: 5", "rules: ['MATCH,missing']", "listeners: [5]", ":\n- ["})
    EXPECT_NE(ParseError(y), "ok") << y;
}

}  // namespace
}  // namespace veyra::config
