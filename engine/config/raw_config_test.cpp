/*
 * Checks how a profile text becomes a RawConfig and how that record is written back as JSON. Read
 * and ReadError wrap the YAML reader for the tests that look at values or at exact error texts,
 * while the JSON tests call the reader and writer directly. YAML is laid over the defaults; JSON
 * is laid over an empty record, so the same missing key gives different values in the two forms.
 * The last test joins both paths: records read from YAML are written as JSON, read again and
 * compared whole. The geodata mode is shared state outside the record, which DefaultRawConfig
 * picks up when called.
 */
#include "engine/config/raw_config.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::config {
namespace {

using json = nlohmann::ordered_json;

// A failed read is recorded with the text and its error, then an empty record is returned so that
// the test can go on. ASSERT_TRUE cannot be used here, because it returns without a value. The
// message after EXPECT_TRUE is evaluated only on failure, so error() is not touched after a
// successful read.
RawConfig Read(std::string_view yaml) {
  auto c = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(c) << yaml << ": " << c.error().Message();
  return c ? std::move(*c) : RawConfig{};
}

// Folds both outcomes into one string, "ok" for an accepted text and the message otherwise, so a
// table of cases needs just one comparison per row.
std::string ReadError(std::string_view yaml) {
  auto c = UnmarshalRawConfig(yaml);
  return c ? "ok" : c.error().Message();
}

// Prefixes are compared as text and in order, which keeps the expected values readable and shows
// both lists when a check fails.
std::vector<std::string> Texts(const std::vector<netip::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(RawConfigTest, EmptyProfileGivesTheDefaults) {
  // Three ways to write a profile without content: no text, a comment alone, and a document marker
  // with nothing after it. None may be an error, and each must leave the defaults untouched.
  for (std::string_view text : {"", "# only a comment\n", "---\n"}) {
    RawConfig c = Read(text);
    EXPECT_EQ(c, DefaultRawConfig()) << text;
  }
  // The loop compares against DefaultRawConfig() itself and would pass whatever the defaults were.
  // The literals below pin the actual values, so a changed default has to be changed here too.
  RawConfig c = Read("");
  EXPECT_EQ(c.Mode, TunnelMode::Rule);
  EXPECT_EQ(c.LogLevel, log::LogLevel::Info);
  EXPECT_TRUE(c.IPv6);
  EXPECT_EQ(c.BindAddress, "*");
  EXPECT_EQ(Texts(c.LanAllowedIPs), (std::vector<std::string>{"0.0.0.0/0", "::/0"}));
  EXPECT_FALSE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.EnhancedMode, constant::DNSMode::Mapping);
  EXPECT_EQ(c.DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_EQ(c.DNS.NameServer.size(), 2u);
  EXPECT_EQ(c.DNS.DefaultNameserver.size(), 4u);
  EXPECT_EQ(c.DNS.FakeIPFilter.size(), 3u);
  EXPECT_FALSE(c.Tun.Enable);
  EXPECT_EQ(c.Tun.Stack, constant::TUNStack::TunGvisor);
  EXPECT_EQ(c.Tun.DNSHijack, (std::vector<std::string>{"0.0.0.0:53"}));
  EXPECT_TRUE(c.Tun.AutoRoute);
  EXPECT_TRUE(c.Tun.AutoDetectInterface);
  EXPECT_EQ(Texts(c.Tun.Inet6Address), (std::vector<std::string>{"fdfe:dcba:9876::1/126"}));
  EXPECT_FALSE(c.Sniffer.Enable);
  EXPECT_TRUE(c.Sniffer.OverrideDest);
  EXPECT_TRUE(c.Sniffer.ForceDnsMapping);
  EXPECT_TRUE(c.Sniffer.ParsePureIp);
  EXPECT_TRUE(c.Profile.StoreSelected);
  EXPECT_TRUE(c.ETagSupport);
  EXPECT_EQ(c.TuicServer.MaxIdleTime, 15000);
  EXPECT_EQ(c.TuicServer.AuthenticationTimeout, 1000);
  EXPECT_EQ(c.TuicServer.ALPN, (std::vector<std::string>{"h3"}));
  EXPECT_EQ(c.TuicServer.MaxUdpRelayPacketSize, 1500);
  EXPECT_EQ(c.FindProcessMode, FindProcessMode::Strict);
  EXPECT_EQ(c.GlobalUA, "vorne.nimb/1.10.0");
  EXPECT_EQ(c.GeodataLoader, "memconservative");
  EXPECT_EQ(c.GeoUpdateInterval, 24);
  EXPECT_EQ(c.NTP.Port, 123);
  EXPECT_EQ(c.IPTables.InboundInterface, "lo");
  EXPECT_TRUE(c.Experimental.QUICDisableECN);
  EXPECT_TRUE(c.Proxy.empty());
  EXPECT_TRUE(c.Rule.empty());
}

TEST(RawConfigTest, DefaultsFollowTheGeodataModeAndAreFresh) {
  // The switch lives outside the record, so it is set before each call that should see it. It is
  // left at false for the tests that run later in the same process.
  SetGeodataMode(true);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  SetGeodataMode(false);
  EXPECT_FALSE(Read("").GeodataMode);
  RawConfig a = DefaultRawConfig();
  // Changes one returned record only. If records shared their lists, the next default would show
  // three name servers instead of two.
  a.DNS.NameServer.push_back("x");
  EXPECT_EQ(DefaultRawConfig().DNS.NameServer.size(), 2u);
}

TEST(RawConfigTest, EnumerationsIgnoreCaseAndFailTheRead) {
  // The expected text is the whole message. Three different keys besides "mode" answer with the
  // same "invalid mode", so the message alone does not tell which key was wrong.
  struct Case {
    const char* yaml;
    const char* err;  // null: accepted
  } cases[] = {
      {"mode: Global", nullptr},
      {"mode: GLOBAL", nullptr},
      {"mode: proxy", "invalid mode"},
      {"log-level: WARNING", nullptr},
      {"log-level: verbose", "invalid mode"},
      {"tun: {stack: system}", nullptr},
      {"tun: {stack: foo}", "invalid tun stack"},
      {"dns: {enhanced-mode: FAKE-IP}", nullptr},
      {"dns: {enhanced-mode: hosts}", "invalid mode"},
      {"dns: {fake-ip-filter-mode: WhiteList}", nullptr},
      {"dns: {fake-ip-filter-mode: greylist}", "invalid mode"},
      {"find-process-mode: Off", nullptr},
      {"find-process-mode: sometimes", "invalid find process mode"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadError(c.yaml), c.err ? c.err : "ok") << c.yaml;
  // Acceptance in the table says nothing about the value chosen, so these lines check that the
  // text also maps to the right enumerator.
  EXPECT_EQ(Read("mode: GLOBAL").Mode, TunnelMode::Global);
  EXPECT_EQ(Read("tun: {stack: system}").Tun.Stack, constant::TUNStack::TunSystem);
  EXPECT_EQ(Read("find-process-mode: Off").FindProcessMode, FindProcessMode::Off);
}

TEST(RawConfigTest, Tunnels) {
  // The one-line form is checked part by part: two fields are too few, the network must be in
  // lower case (unlike the enumerations above), and an address without a port is refused by name.
  EXPECT_EQ(ReadError("tunnels: [\"tcp,127.0.0.1:80\"]"), "invalid tunnel config tcp,127.0.0.1:80");
  EXPECT_EQ(ReadError("tunnels: [\"TCP,a:1,b:2\"]"), "invalid tunnel network TCP");
  EXPECT_EQ(ReadError("tunnels: [\"tcp,a,b:2\"]"), "invalid tunnel target or address a");
  // In the text form "tcp/udp" is split at the slash into two networks, and the fourth field
  // becomes the proxy. The map form takes its networks as a list and accepts "x" as an address,
  // although it has no port.
  RawConfig c = Read(R"(
tunnels:
  - tcp/udp,127.0.0.1:6553,10.0.0.1:53,group1
  - {network: [quic], address: "x", target: "y"}
)");
  ASSERT_EQ(c.Tunnels.size(), 2u);
  EXPECT_EQ(c.Tunnels[0],
            (listener::config::Tunnel{{"tcp", "udp"}, "127.0.0.1:6553", "10.0.0.1:53", "group1"}));
  EXPECT_EQ(c.Tunnels[1].Network, (std::vector<std::string>{"quic"}));
}

TEST(RawConfigTest, PresentKeysReplaceDefaultsWhole) {
  // Lists are replaced, not appended to: the two default prefixes give way to the one given, and
  // an explicit [] empties dns-hijack instead of keeping its default. The unquoted port 80 is a
  // number in YAML but is kept as the text "80". An unknown top-level key is passed over without
  // an error.
  RawConfig c = Read(R"(
dns: {enable: true}
lan-allowed-ips: [10.0.0.0/8]
tun: {dns-hijack: []}
sniffer:
  sniff:
    HTTP: {ports: [80, 8080-8880], override-destination: false}
    TLS: {ports: [443]}
unknown-top-level: {deep: [1, 2]}
)");
  // Inside a section only the keys given change.
  RawConfig want = DefaultRawConfig();
  // Comparing the whole section with a default that has just this one field changed also covers
  // every DNS field the profile does not mention.
  want.DNS.Enable = true;
  EXPECT_EQ(c.DNS, want.DNS);
  EXPECT_EQ(Texts(c.LanAllowedIPs), (std::vector<std::string>{"10.0.0.0/8"}));
  EXPECT_TRUE(c.Tun.DNSHijack.empty());
  EXPECT_TRUE(c.Tun.AutoRoute);
  EXPECT_EQ(c.Sniffer.Sniff["HTTP"].Ports, (std::vector<std::string>{"80", "8080-8880"}));
  // OverrideDest is optional, so "given as false" and "not given" are different results.
  // EXPECT_FALSE on the optional itself would test only its presence, hence the comparison with a
  // value here and has_value() below.
  EXPECT_EQ(c.Sniffer.Sniff["HTTP"].OverrideDest, false);
  EXPECT_FALSE(c.Sniffer.Sniff["TLS"].OverrideDest.has_value());
}

TEST(RawConfigTest, WrongShapesEndTheRead) {
  // Besides scalars, lists and maps in each other's place, the rows cover an address without a
  // prefix length, a single text where a list is wanted, unfinished YAML and a document that is a
  // list at the top. An unknown key is ignored elsewhere, but "a: [" still fails because the text
  // itself does not parse.
  const char* cases[] = {
      "port: [1]",
      "port: seven",
      "dns: [a]",
      "rules: {a: b}",
      "proxies: [just-a-name]",
      "proxy-groups: [[1]]",
      "proxy-providers: {p: 1}",
      "tun: {dns-hijack: 0.0.0.0:53}",
      "lan-allowed-ips: [10.0.0.1]",
      "sub-rules: {a: b}",
      "tunnels: tcp,a:1,b:2",
      "mode: [rule]",
      "a: [",
      "- a\n- b",
  };
  // Only the refusal is checked here, since the wording differs from row to row.
  for (const char* y : cases) EXPECT_NE(ReadError(y), "ok") << y;
  // The index counts from zero: {name: a} is entry 0, so the bare 5 is reported as proxies[1],
  // together with the type that was found.
  EXPECT_EQ(ReadError("proxies: [{name: a}, 5]"), "'proxies[1]' expected a map, got 'int'");
}

TEST(RawConfigJsonTest, RuleKeyAndYamlOnlyFields) {
  // The main list is called "rule" in JSON but "rules" in YAML. Enumeration values ignore case
  // here as well, so "Direct" is accepted.
  auto c = UnmarshalRawConfigJSON(R"({"rule":["MATCH,DIRECT"],"mode":"Direct"})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Rule, (std::vector<std::string>{"MATCH,DIRECT"}));
  EXPECT_EQ(c->Mode, TunnelMode::Direct);
  // Read over an empty record: no defaults.
  EXPECT_FALSE(c->IPv6);
  EXPECT_TRUE(c->LanAllowedIPs.empty());

  // The YAML spelling is just an unknown key in JSON: the read succeeds and the list stays empty.
  c = UnmarshalRawConfigJSON(R"({"rules":["MATCH,DIRECT"]})");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Rule.empty());

  // The JSON key of this field is AutoDetectInterface, without hyphens, so the YAML spelling sets
  // nothing and the field keeps the false of the empty record.
  c = UnmarshalRawConfigJSON(R"({"tun":{"auto-detect-interface":true}})");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Tun.AutoDetectInterface);
  // Keys match whatever their case, at the top level, inside sections and inside list entries.
  // Ignoring case does not make hyphens optional, which is why the read just above left the field
  // unset.
  c = UnmarshalRawConfigJSON(
      R"({"tun":{"autodetectINTERFACE":true},"experimental":{"ip4penable":true},)"
      R"("tunnels":[{"network":["tcp"],"ADDRESS":"a:1","Target":"b:2","proxy":"p"}]})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_TRUE(c->Tun.AutoDetectInterface);
  EXPECT_TRUE(c->Experimental.IP4PEnable);
  ASSERT_EQ(c->Tunnels.size(), 1u);
  EXPECT_EQ(c->Tunnels[0], (listener::config::Tunnel{{"tcp"}, "a:1", "b:2", "p"}));

  // Texts are not numbers in JSON; wrong shapes and broken JSON fail.
  EXPECT_FALSE(UnmarshalRawConfigJSON(R"({"port":"7890"})"));
  // A bad enumeration value, a map in place of a list and a text that stops early must each fail
  // the read. Unknown keys, on the last line, must not, whether at the top or inside a section.
  EXPECT_FALSE(UnmarshalRawConfigJSON(R"({"mode":"proxy"})"));
  EXPECT_FALSE(UnmarshalRawConfigJSON(R"({"proxies":{}})"));
  EXPECT_FALSE(UnmarshalRawConfigJSON(R"({"port":)"));
  EXPECT_TRUE(UnmarshalRawConfigJSON(R"({"no-such-key":[1],"dns":{"what":1}})"));
}

TEST(RawConfigJsonTest, WrittenForm) {
  auto j = MarshalRawConfigJSON(DefaultRawConfig());
  ASSERT_TRUE(j);
  // The ordered JSON type keeps members in the order they were inserted, so the iterator can check
  // which keys come first in the output.
  auto it = j->begin();
  EXPECT_EQ(it.key(), "port");
  EXPECT_EQ((++it).key(), "socks-port");
  EXPECT_TRUE(j->contains("rule"));
  EXPECT_FALSE(j->contains("rules"));
  EXPECT_EQ((*j)["mode"], "rule");
  EXPECT_EQ((*j)["log-level"], "info");
  EXPECT_EQ((*j)["lan-allowed-ips"], json::array({"0.0.0.0/0", "::/0"}));
  const json& tun = (*j)["tun"];
  // Key spellings are mixed within this section: AutoDetectInterface has no hyphens while
  // inet6-address does. They must agree with what the JSON reader looks for, or the value would be
  // lost on the way back.
  EXPECT_EQ(tun["stack"], "gVisor");
  EXPECT_EQ(tun["AutoDetectInterface"], true);
  EXPECT_FALSE(tun.contains("auto-detect-interface"));
  EXPECT_FALSE(tun.contains("mtu"));
  EXPECT_TRUE(tun.contains("inet6-address"));
  // A zero is written for this field, whereas mtu is absent from the same default record. Leaving
  // a key out is therefore decided field by field.
  EXPECT_EQ(tun["file-descriptor"], 0);
  const json& tuic = (*j)["tuic-server"];
  EXPECT_FALSE(tuic.contains("users"));
  EXPECT_FALSE(tuic.contains("cwnd"));
  EXPECT_TRUE(tuic.contains("token"));
  EXPECT_EQ(tuic["max-idle-time"], 15000);
  // The section is compared as one object, so an extra, missing or renamed key fails the test as
  // surely as a wrong value.
  EXPECT_EQ((*j)["experimental"],
            json::parse(R"({"Fingerprints":[],"QUICDisableGSO":false,"QUICDisableECN":true,)"
                        R"("IP4PEnable":false})"));
}

// Every section set to values other than the defaults.
constexpr const char* kFullProfile = R"(
port: 7890
socks-port: 7891
redir-port: 7892
tproxy-port: 7893
mixed-port: 7894
ss-config: ss://x
vmess-config: vmess://y
inbound-tfo: true
inbound-mptcp: true
authentication: ["u:p", "v:q"]
skip-auth-prefixes: [127.0.0.1/32]
lan-allowed-ips: [192.168.0.0/16]
lan-disallowed-ips: [192.168.1.1/32, "fe80::1/128"]
allow-lan: true
bind-address: 0.0.0.0
mode: direct
unified-delay: true
log-level: silent
ipv6: false
external-controller: 127.0.0.1:9090
external-controller-pipe: \\.\pipe\x
external-controller-unix: /tmp/c.sock
external-controller-tls: 127.0.0.1:9443
external-controller-cors: {allow-origins: [a, b], allow-private-network: false}
external-ui: ui
external-ui-url: https://example.invalid/ui.zip
external-ui-name: n
external-doh-server: /dns-query
secret: s3cret
interface-name: eth0
routing-mark: 255
tunnels: ["tcp,127.0.0.1:1,2.2.2.2:2", "udp,[::1]:3,4.4.4.4:4,P"]
geo-auto-update: true
geo-update-interval: 48
geodata-mode: true
geodata-loader: standard
geosite-matcher: succinct
tcp-concurrent: true
find-process-mode: always
global-client-fingerprint: chrome
global-ua: ua/1
etag-support: false
keep-alive-idle: 600
keep-alive-interval: 15
disable-keep-alive: true
proxy-providers:
  p1: {type: http, url: "https://example.invalid/p", interval: 3600, health-check: {enable: true}}
rule-providers:
  r1: {type: file, behavior: domain, path: ./r.yaml}
proxies:
  - {name: a, type: ss, server: 1.1.1.1, port: 443, cipher: aes-128-gcm, password: pw, udp: true}
  - {name: b, type: socks5, server: ::1, port: 1080, nested: {list: [1, 2.5, null, x]}}
proxy-groups:
  - {name: g, type: select, proxies: [a, b]}
rules: ["DOMAIN,a.com,g", "MATCH,DIRECT"]
sub-rules:
  s1: ["DOMAIN,b.com,DIRECT"]
listeners:
  - {name: in1, type: socks, port: 10808}
hosts:
  a.example: 1.2.3.4
  b.example: [5.6.7.8, "::1"]
dns:
  enable: true
  prefer-h3: true
  ipv6: true
  ipv6-timeout: 250
  use-hosts: false
  use-system-hosts: false
  respect-rules: true
  nameserver: [1.1.1.1]
  fallback: [8.8.8.8]
  fallback-filter: {geoip: false, geoip-code: US, ipcidr: [240.0.0.0/4], domain: [+.x], geosite: [gfw]}
  listen: 0.0.0.0:53
  enhanced-mode: fake-ip
  fake-ip-range: 198.19.0.1/16
  fake-ip-filter: ["*.lan"]
  fake-ip-filter-mode: whitelist
  default-nameserver: [9.9.9.9]
  cache-algorithm: arc
  nameserver-policy: {z.com: 1.1.1.1, a.com: [2.2.2.2, 3.3.3.3]}
  proxy-server-nameserver: [4.4.4.4]
  direct-nameserver: [5.5.5.5]
  direct-nameserver-follow-policy: true
ntp: {enable: true, server: ntp.example, port: 1230, interval: 5, dialer-proxy: a, write-to-system: true}
tun:
  enable: true
  device: utun9
  stack: mixed
  dns-hijack: [any:53, tcp://any:53]
  auto-route: false
  auto-detect-interface: false
  mtu: 9000
  gso: true
  gso-max-size: 65536
  inet6-address: ["fdfe::1/126"]
  iproute2-table-index: 2022
  iproute2-rule-index: 9000
  auto-redirect: true
  auto-redirect-input-mark: 1
  auto-redirect-output-mark: 2
  strict-route: true
  route-address: [0.0.0.0/1]
  route-address-set: [rs]
  route-exclude-address: [10.0.0.0/8]
  route-exclude-address-set: [rx]
  include-interface: [eth0]
  exclude-interface: [eth1]
  include-uid: [0, 4294967295]
  include-uid-range: ["1000:2000"]
  exclude-uid: [3]
  exclude-uid-range: ["3:4"]
  include-android-user: [0, 10]
  include-package: [com.a]
  exclude-package: [com.b]
  endpoint-independent-nat: true
  udp-timeout: 300
  file-descriptor: 7
  inet4-route-address: [1.0.0.0/8]
  inet6-route-address: ["2000::/3"]
  inet4-route-exclude-address: [2.0.0.0/8]
  inet6-route-exclude-address: ["fc00::/7"]
tuic-server:
  enable: true
  listen: 0.0.0.0:443
  token: [t]
  users: {00000000-0000-0000-0000-000000000001: pw}
  certificate: c.pem
  private-key: k.pem
  congestion-controller: bbr
  max-idle-time: 1
  authentication-timeout: 2
  alpn: [h3, h3-29]
  max-udp-relay-packet-size: 3
  cwnd: 4
iptables: {enable: true, inbound-interface: eth0, bypass: [1.1.1.1], dns-redirect: false}
experimental: {fingerprints: [ab], quic-disable-gso: true, quic-disable-ecn: false, dialer-ip4p-convert: true}
profile: {store-selected: false, store-fake-ip: true}
geox-url: {geoip: a, mmdb: b, asn: c, geosite: d}
sniffer:
  enable: true
  override-destination: false
  sniffing: [tls]
  force-domain: [+.v]
  skip-src-address: [192.168.0.3/32]
  skip-dst-address: [geoip:cn]
  skip-domain: [Mijia Cloud]
  port-whitelist: ["80", 443]
  force-dns-mapping: false
  parse-pure-ip: false
  sniff: {QUIC: {ports: [443]}, HTTP: {ports: [80], override-destination: true}}
tls: {certificate: cc, private-key: kk, custom-certifactes: [x.pem]}
vorne-for-android: {append-system-dns: true, ui-subtitle-pattern: "[a-z]+"}
)";

TEST(RawConfigJsonTest, WrittenJsonReadsBackEqual) {
  // Read falls back to an empty record on error, and an empty record would survive the round trip
  // without testing anything. The counts below make sure the long profile was really read.
  RawConfig full = Read(kFullProfile);
  ASSERT_EQ(full.Proxy.size(), 2u);
  EXPECT_EQ(full.Tunnels.size(), 2u);
  // This is the largest unsigned 32-bit value; passing through a signed 32-bit integer would not
  // preserve it.
  EXPECT_EQ(full.Tun.IncludeUID.back(), 4294967295u);
  // A map sorted by key would put a.com first, although z.com comes first in the profile.
  EXPECT_EQ(full.DNS.NameServerPolicy.begin().key(), "z.com");  // order as written

  // Covers lists and maps that are present but empty, several of which have non-empty defaults,
  // and null entries where a prefix or a proxy group is expected. All of them must come back
  // equal.
  RawConfig emptied = Read(R"(
authentication: []
skip-auth-prefixes: [null]  # the zero prefix, written as ""
lan-allowed-ips: []
proxies: []
proxy-groups: [~]  # an entry left blank
rules: []
hosts: {}
tun: {dns-hijack: [], inet6-address: []}
tuic-server: {alpn: []}
)");
  // The JSON reader starts from an empty record, so a default that the writer dropped would come
  // back as zero or false: without "ipv6" in the text, IPv6 would turn from true to false.
  // RawConfig{} covers the opposite end, where fields left out must come back at their empty
  // values.
  for (const RawConfig& original : {DefaultRawConfig(), RawConfig{}, full, emptied}) {
    auto j = MarshalRawConfigJSON(original);
    ASSERT_TRUE(j) << j.error().Message();
    // Going through text, rather than handing over the JSON value, also puts quoting, numbers and
    // nulls to the test, such as the nested [1, 2.5, null, x] of proxy b.
    std::string text = j->dump();
    auto back = UnmarshalRawConfigJSON(text);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, original) << text;
  }
}

}  // namespace
}  // namespace veyra::config
