/*
 * Checks the hosts and dns parsing from YAML text to finished values, and compares error messages
 * in full wherever the wording is the parser's own. Most tests are tables of input and expected
 * result, run through small helpers that read a profile and return either the value or its error
 * text. Two pieces of state outlive a parse and are put back by the tests that change them: the
 * fake-IP range in the tunnel and the source of the interface table. The last tests also cover the
 * matcher list parsers that the dns section relies on.
 */
#include "engine/config/dns.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/component/iface/iface.h"
#include "engine/config/rules.h"
#include "engine/dns/nameserver_parser.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::config {
namespace {

using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// Reports unreadable YAML as a test failure and goes on with a default profile. The error is
// streamed only when the expectation fails, so error() is not called on a good result.
RawConfig Read(std::string_view yaml) {
  auto c = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(c) << yaml << ": " << c.error().Message();
  return c ? std::move(*c) : RawConfig{};
}

// The result is dereferenced unchecked, so pass literals that are known to parse.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// Success comes back as "ok", which lets one table hold accepted and refused profiles side by
// side.
std::string DNSError(std::string_view yaml, const RuleProviderTable& providers = {}) {
  auto d = parseDNS(Read(yaml), nullptr, providers);
  return d ? "ok" : d.error().Message();
}

// For profiles that must parse. A failure is recorded but not fatal, and the caller goes on with
// an empty DNS, so guard indexing with an ASSERT on the size.
DNS ParseDNS(std::string_view yaml, const RuleProviderTable& providers = {},
             HostsPtr hosts = nullptr) {
  auto d = parseDNS(Read(yaml), std::move(hosts), providers);
  EXPECT_TRUE(d) << yaml << ": " << d.error().Message();
  return d ? std::move(*d) : DNS{};
}

// One inline provider for each behavior, so that tests can ask for a rule set that fits, such as
// ads in a domain list, and for one that does not, such as lan in the same list.
RuleProviderTable Providers() {
  auto p = parseRuleProviders(Read(R"(
rule-providers:
  ads: {type: inline, behavior: domain, payload: [ads.example]}
  lan: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}
  mix: {type: inline, behavior: classical, payload: ["DOMAIN,mix.example"]}
)"));
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : RuleProviderTable{};
}

TEST(NameServerTest, SchemesPortsAndFragments) {
  // One server text and the fields it must give. An empty net means UDP, and params is filled for
  // http and https servers alone.
  struct Case {
    std::string in, net, addr, proxy;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"1.2.3.4", "", "1.2.3.4:53", "", {}},
      {"::1", "", "[::1]:53", "", {}},
      {"8.8.8.8:5353", "", "8.8.8.8:5353", "", {}},
      {"dns.example", "", "dns.example:53", "", {}},
      {"tcp://1.2.3.4", "tcp", "1.2.3.4:53", "", {}},
      {"tls://1.2.3.4", "tcp-tls", "1.2.3.4:853", "", {}},
      {"TLS://[2001:db8::1]:8853", "tcp-tls", "[2001:db8::1]:8853", "", {}},
      {"quic://dns.example", "quic", "dns.example:853", "", {}},
      // The query is dropped, the port filled in, the fragment names the proxy.
      {"https://dns.example/q?x=1#DIRECT", "https", "https://dns.example:443/q", "DIRECT", {}},
      {"http://dns.example/dns-query", "https", "http://dns.example:80/dns-query", "", {}},
      {"https://u:p@dns.example:8443/dns-query",
       "https",
       "https://u:p@dns.example:8443/dns-query",
       "",
       {}},
      // Proxy names with spaces and any character never reach the URL parser.
      {"https://1.1.1.1/dns-query#a=b&🇭🇰 HK",
       "https",
       "https://1.1.1.1:443/dns-query",
       "🇭🇰 HK",
       {{"a", "b"}}},
      {"https://1.1.1.1/dns-query#k=v=w&h3=true",
       "https",
       "https://1.1.1.1:443/dns-query",
       "",
       {{"k", "v=w"}, {"h3", "true"}}},
      {"udp://1.2.3.4#🇭🇰 HK a=b", "", "1.2.3.4:53", "🇭🇰 HK a=b", {}},
      {"dhcp://en0", "dhcp", "en0", "", {}},
      {"dhcp://system", "system", "", "", {}},
      {"system", "system", "", "", {}},
      {"system://", "system", "", "", {}},
      {"rcode://refused", "rcode", "refused", "", {}},
      {"rcode://success", "rcode", "success", "", {}},
  };
  for (const auto& c : cases) {
    auto r = parseNameServer({c.in}, false, false);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    ASSERT_EQ(r->size(), 1u) << c.in;
    const auto& ns = (*r)[0];
    EXPECT_EQ(ns.Net, c.net) << c.in;
    EXPECT_EQ(ns.Addr, c.addr) << c.in;
    EXPECT_EQ(ns.ProxyName, c.proxy) << c.in;
    EXPECT_EQ(ns.Params, c.params) << c.in;
    EXPECT_FALSE(ns.PreferH3) << c.in;
  }
}

TEST(NameServerTest, Errors) {
  const std::pair<Strings, std::string> cases[] = {
      {{"rcode://bogus"}, "DNS NameServer[0] format error: unsupported RCode type: bogus"},
      {{"foo://x"}, "DNS NameServer[0] unsupport scheme: foo"},
      {{"1.1.1.1", "foo://x"}, "DNS NameServer[1] unsupport scheme: foo"},
      {{"udp://a:b:c"}, "DNS NameServer[0] format error: invalid port \":b:c\" after host"},
  };
  for (const auto& [in, want] : cases) {
    auto r = parseNameServer(in, false, false);
    ASSERT_FALSE(r) << in.back();
    EXPECT_EQ(r.error().Message(), want);
  }
  // The URL parser's and the address splitter's own texts fill the frame.
  for (std::string_view in : {"udp://a b", "tls://[::1", "https://[::1]:x/", "udp://a:b:c"}) {
    // These causes are worded by other parsers, so the test asks for the frame and for some text
    // after it, not for the wording.
    auto r = parseNameServer({std::string(in)}, false, false);
    ASSERT_FALSE(r) << in;
    EXPECT_TRUE(r.error().Message().starts_with("DNS NameServer[0] format error: "))
        << r.error().Message();
    // A longer message than the bare frame proves that a cause was filled in.
    EXPECT_GT(r.error().Message().size(), std::string("DNS NameServer[0] format error: ").size());
  }
}

TEST(NameServerTest, RespectRulesPreferH3AndDuplicates) {
  // Both flags are on. The second text becomes equal to the first once its scheme and port are
  // filled in, so five texts give four servers and the later indexes move down by one.
  auto r = parseNameServer({"1.2.3.4", "udp://1.2.3.4:53", "1.2.3.4#DIRECT",
                            "https://dns.example/q#a=b", "tcp://1.2.3.4"},
                           true, true);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);  // the second is the first again
  EXPECT_EQ((*r)[0].ProxyName, "RULES");
  EXPECT_EQ((*r)[1].ProxyName, "DIRECT");
  // The fragment "a=b" is a parameter and names no proxy, so RULES is still filled in and the
  // parameter is kept beside it.
  EXPECT_EQ((*r)[2].ProxyName, "RULES");
  EXPECT_EQ((*r)[2].Params, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ((*r)[3].Net, "tcp");
  for (const auto& ns : *r) EXPECT_TRUE(ns.PreferH3);
}

TEST(NameServerTest, PureServerAndDefaultPort) {
  // The first step on its own: texts with "://" come back unchanged, and just the plain IPv6
  // address gains brackets.
  const std::pair<std::string, std::string> pure[] = {
      {"system", "system://"},
      {"1.2.3.4", "udp://1.2.3.4"},
      {"::1", "udp://[::1]"},
      {"tls://x", "tls://x"},
      {"1.2.3.4:53", "udp://1.2.3.4:53"},
      {"dns.example", "udp://dns.example"},
  };
  for (const auto& [in, want] : pure) EXPECT_EQ(parsePureDNSServer(in), want) << in;

  EXPECT_EQ(*hostWithDefaultPort("a.example", "53"), "a.example:53");
  EXPECT_EQ(*hostWithDefaultPort("a.example:99", "53"), "a.example:99");
  // Brackets mark where the host ends, so the missing port is recognised and added. The
  // unbracketed form below cannot be told from a host with several ports.
  EXPECT_EQ(*hostWithDefaultPort("[::1]", "853"), "[::1]:853");
  auto bad = hostWithDefaultPort("::1", "53");  // not a missing port: no second try
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "address ::1: too many colons in address");
}

TEST(NameServerTest, InstalledForOutbounds) {
  // The registration is not undone at the end of this test.
  InstallNameServerParser();
  auto r = dns::ParseNameServers({"tls://1.1.1.1#DIRECT"});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  // The default port shows that the call went through parseNameServer.
  EXPECT_EQ((*r)[0].Addr, "1.1.1.1:853");
  EXPECT_EQ((*r)[0].ProxyName, "DIRECT");
  EXPECT_FALSE((*r)[0].PreferH3);
}

TEST(PolicyTest, KeyForms) {
  // Covers a plain list, a single domain with its wildcard prefix, and both prefixes with one and
  // with two items. Upper-case prefixes come out in lower case.
  const std::pair<std::string, Strings> cases[] = {
      {"a.com,b.com", {"a.com", "b.com"}},
      {"+.a.com", {"+.a.com"}},
      {"GEOSITE:cn", {"geosite:cn"}},
      {"geosite:cn,us", {"geosite:cn", "geosite:us"}},
      {"rule-set:a,b", {"rule-set:a", "rule-set:b"}},
      {"RULE-SET:ads", {"rule-set:ads"}},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(policyDomains(key), want) << key;
}

TEST(PolicyTest, DomainsRuleSetsAndErrors) {
  auto providers = Providers();
  // Three keys, the first naming two domains, give four policies. The ordered JSON type keeps them
  // as written, which the indexes below depend on.
  json policy = json::parse(R"({"a.com,b.com": "1.1.1.1", "rule-set:ads": ["tls://8.8.8.8"],
                                "+.c.com": "system"})");
  auto r = parseNameServerPolicy(policy, providers, false, false);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].Domain, "a.com");
  EXPECT_EQ((*r)[1].Domain, "b.com");
  // The second domain of a shared key has its own copy of the server list.
  EXPECT_EQ((*r)[1].NameServers[0].Addr, "1.1.1.1:53");
  // A rule-set policy leaves Domain empty and carries a Matcher instead.
  EXPECT_EQ((*r)[2].Domain, "");
  ASSERT_TRUE((*r)[2].Matcher);
  EXPECT_EQ((*r)[2].NameServers[0].Net, "tcp-tls");
  EXPECT_EQ((*r)[3].Domain, "+.c.com");

  // One fault in each map, since parsing stops at the first. The last two fail on the servers,
  // before their valid domain is looked at.
  const std::pair<std::string, std::string> errors[] = {
      {R"({"a..com": "1.1.1.1"})", "DNS ResoverRule invalid domain: a..com"},
      {R"({"rule-set:nope": "1.1.1.1"})", "not found rule-set: nope"},
      {R"({"rule-set:lan": "1.1.1.1"})", "rule provider type error, except domain,actual IPCIDR"},
      {R"({"a.com": {"x": 1}})", "value format error, must be string or array"},
      {R"({"a.com": "foo://x"})", "DNS NameServer[0] unsupport scheme: foo"},
  };
  for (const auto& [text, want] : errors) {
    auto e = parseNameServerPolicy(json::parse(text), providers, false, false);
    ASSERT_FALSE(e) << text;
    EXPECT_EQ(e.error().Message(), want) << text;
  }
}

TEST(DNSTest, SectionChecks) {
  // Fields left out take the profile defaults, so each case gets as far as the check it is about.
  // Where fallback servers are set, geoip is off, so no GeoIP matcher is loaded. The bogus range
  // is refused in fake-ip mode and accepted in redir-host mode, and the /30 range parses but is
  // refused by the pool.
  const std::pair<std::string, std::string> cases[] = {
      {"dns: {enable: true, nameserver: []}",
       "if DNS configuration is turned on, NameServer cannot be empty"},
      {"dns: {respect-rules: true}",
       "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be "
       "empty"},
      // Checked with "enable" off too.
      {"dns: {enable: false, default-nameserver: []}",
       "default nameserver should have at least one nameserver"},
      {"dns: {default-nameserver: [\"https://dns.example/dns-query\"]}",
       "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [\"tls://dns.example\"]}",
       "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [\"dhcp://en0\"]}", "default nameserver should be pure IP"},
      {"dns: {default-nameserver: [\"https://1.1.1.1/dns-query\"]}", "ok"},
      {"dns: {default-nameserver: [\"https://[2606:4700::1111]:8443/dns-query\", system, "
       "\"tls://1.1.1.1\", \"8.8.8.8\"]}",
       "ok"},
      {"dns: {fallback: [\"8.8.8.8\"], fallback-filter: {geoip: false, ipcidr: [bogus]}}",
       "DNS FallbackIP[0] format error: netip.ParsePrefix(\"bogus\"): invalid prefix"},
      {"dns: {fallback: [\"8.8.8.8\"], fallback-filter: {geoip: false, domain: [a.com, \"a..b\"]}}",
       "DNS FallbackDomain[1] format error: invalid domain"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: bogus}",
       "netip.ParsePrefix(\"bogus\"): invalid prefix"},
      {"dns: {enhanced-mode: redir-host, fake-ip-range: bogus}", "ok"},
      {"dns: {enhanced-mode: fake-ip, fake-ip-range: 10.0.0.0/30}", "ipnet don't have valid ip"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(DNSError(yaml), want) << yaml;
}

TEST(DNSTest, CopiesAndCacheAlgorithm) {
  // The values differ from the defaults where the test needs to see them copied. "LRU" is in
  // capitals on purpose, to show that the name is matched exactly.
  DNS d = ParseDNS(R"(
dns:
  enable: true
  listen: 127.0.0.1:1053
  ipv6: true
  ipv6-timeout: 300
  prefer-h3: true
  nameserver: [1.1.1.1, "https://dns.example/dns-query#DIRECT"]
  proxy-server-nameserver: ["tls://9.9.9.9"]
  direct-nameserver: [system]
  direct-nameserver-follow-policy: true
  cache-algorithm: LRU
)");
  EXPECT_TRUE(d.Enable);
  EXPECT_EQ(d.Listen, "127.0.0.1:1053");
  EXPECT_TRUE(d.IPv6);
  EXPECT_EQ(d.IPv6Timeout, 300u);
  ASSERT_EQ(d.NameServer.size(), 2u);
  EXPECT_TRUE(d.NameServer[1].PreferH3);
  // The proxy is taken from the fragment, which is no longer part of Addr.
  EXPECT_EQ(d.NameServer[1].ProxyName, "DIRECT");
  EXPECT_EQ(d.ProxyServerNameserver[0].Net, "tcp-tls");
  EXPECT_EQ(d.DirectNameServer[0].Net, "system");
  EXPECT_TRUE(d.DirectFollowPolicy);
  // The profile sets no default-nameserver, so the list comes from the defaults and passes the
  // pure IP check.
  EXPECT_EQ(d.DefaultNameserver.size(), 4u);  // the defaults
  EXPECT_EQ(d.CacheAlgorithm, "arc");         // exact: only "lru" is LRU

  // The quotes in the YAML make the empty text an actual value, so that case tests an empty
  // algorithm and not a broken line.
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "lru"}, {"lru", "lru"}, {"arc", "arc"}})
    EXPECT_EQ(ParseDNS("dns: {cache-algorithm: \"" + text + "\"}").CacheAlgorithm, want);
}

TEST(DNSTest, HostsOnlyWithUseHosts) {
  // An empty profile still gives a table, since "localhost" is inserted before the profile's own
  // entries.
  auto hosts = parseHosts(Read(""));
  ASSERT_TRUE(hosts);
  // Compares pointers: the result must share the very table passed in, not hold an equal one.
  EXPECT_EQ(ParseDNS("dns: {use-hosts: true}", {}, *hosts).Hosts, *hosts);
  EXPECT_EQ(ParseDNS("dns: {use-hosts: false}", {}, *hosts).Hosts, nullptr);
}

TEST(DNSTest, FakeIPRangeIsRecordedInEveryMode) {
  // The parsed result is dropped; what counts here is the range left in the tunnel.
  ParseDNS("dns: {enhanced-mode: redir-host, fake-ip-range: 198.19.0.1/16}");
  EXPECT_EQ(tunnel::FakeIPRange().String(), "198.19.0.1/16");
  EXPECT_EQ(DNSError("dns: {enhanced-mode: fake-ip, fake-ip-range: bogus}"),
            "netip.ParsePrefix(\"bogus\"): invalid prefix");
  EXPECT_FALSE(tunnel::FakeIPRange().IsValid());
  // A parse that fails before the range records nothing.
  ParseDNS("dns: {fake-ip-range: 198.20.0.1/16}");
  EXPECT_EQ(DNSError("dns: {fake-ip-range: 10.1.0.0/16, default-nameserver: []}"),
            "default nameserver should have at least one nameserver");
  EXPECT_EQ(tunnel::FakeIPRange().String(), "198.20.0.1/16");
  // The range is shared by the whole process, so it is cleared for the tests that follow.
  tunnel::SetFakeIPRange(netip::Prefix());
}

TEST(DNSTest, FakeIPPoolAndFilter) {
  auto providers = Providers();
  // The filter mixes a plain domain with a rule set, and the fallback server is given by name.
  DNS d = ParseDNS(R"(
dns:
  enhanced-mode: fake-ip
  fake-ip-range: 198.18.0.1/16
  fake-ip-filter: ["+.lan.example", "rule-set:ads"]
  fallback: ["tls://dns.example"]
  fallback-filter: {geoip: false}
)",
                   providers);
  ASSERT_TRUE(d.FakeIPRange);
  EXPECT_EQ(d.FakeIPRange->IPNet().Masked().String(), "198.18.0.0/16");
  EXPECT_TRUE(d.FakeIPRange->ShouldSkipped("a.lan.example"));
  EXPECT_FALSE(d.FakeIPRange->ShouldSkipped("www.example"));
  // With geoip off and no ranges given, neither branch adds an IP filter.
  EXPECT_TRUE(d.FallbackIPFilter.empty());
  tunnel::SetFakeIPRange(netip::Prefix());

  // The lan provider holds address ranges and cannot serve in a domain list. The range was
  // recorded before this failure, hence the second reset below.
  EXPECT_EQ(
      DNSError("dns: {enhanced-mode: fake-ip, fake-ip-filter: [\"rule-set:lan\"]}", providers),
      "rule provider type error, except domain,actual IPCIDR");
  tunnel::SetFakeIPRange(netip::Prefix());
}

TEST(DNSTest, FallbackFilter) {
  // The same server twice gives one fallback server, and two ranges give one filter.
  DNS d = ParseDNS(R"(
dns:
  fallback: ["8.8.8.8", "8.8.8.8"]
  fallback-filter:
    geoip: false
    ipcidr: [240.0.0.0/4, 0.0.0.0/32]
    domain: ["+.google.com"]
)");
  ASSERT_EQ(d.Fallback.size(), 1u);
  ASSERT_EQ(d.FallbackIPFilter.size(), 1u);
  EXPECT_TRUE(d.FallbackIPFilter[0]->MatchIp(IP("240.0.0.1")));
  EXPECT_FALSE(d.FallbackIPFilter[0]->MatchIp(IP("8.8.8.8")));
  ASSERT_EQ(d.FallbackDomainFilter.size(), 1u);
  EXPECT_TRUE(d.FallbackDomainFilter[0]->MatchDomain("www.google.com"));
  // "google.co" is the start of the listed domain's text but a different domain, so a match by
  // text prefix would show up here.
  EXPECT_FALSE(d.FallbackDomainFilter[0]->MatchDomain("google.co"));

  // Without fallback servers no filter is built, whatever it holds.
  DNS none = ParseDNS("dns: {fallback-filter: {geoip: true, ipcidr: [bogus]}}");
  EXPECT_TRUE(none.FallbackIPFilter.empty());
}

TEST(DNSTest, FallbackGeoIPFilterForm) {
  struct Country final : constant::IpMatcher {
    bool MatchIp(const netip::Addr& ip) const override {
      return netip::Prefix::Parse("1.0.0.0/8")->Contains(ip);
    }
  };
  auto f = NewFallbackGeoIPFilter(std::make_shared<Country>());
  const std::pair<const char*, bool> cases[] = {
      {"8.8.8.8", true},    {"::ffff:8.8.8.8", true},  {"1.1.1.1", false},     {"10.0.0.1", false},
      {"127.0.0.1", false}, {"224.0.0.1", false},      {"169.254.1.1", false}, {"0.0.0.0", false},
      {"fe80::1", false},   {"2001:4860::8888", true},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(f->MatchIp(IP(ip)), want) << ip;
  // A default Addr is invalid and must give no match.
  EXPECT_FALSE(f->MatchIp(netip::Addr()));
}

TEST(MatcherListTest, MixedItems) {
  auto providers = Providers();
  // The item "rule-set:lan,mix" expands to two matchers. The plain ranges stand on both sides of
  // it, to show that they are gathered into one set placed last.
  auto ips = parseIPCIDR({"10.0.0.0/8", "rule-set:lan,mix", "192.168.0.0/16"}, nullptr,
                         "sniffer.skip-dst-address", providers);
  ASSERT_TRUE(ips) << ips.error().Message();
  ASSERT_EQ(ips->size(), 3u);  // two rule sets, then the one merged range set
  EXPECT_TRUE(ips->back()->MatchIp(IP("192.168.1.1")));
  EXPECT_TRUE(ips->back()->MatchIp(IP("10.1.1.1")));

  // A tree passed in by the caller is extended with the plain domains, so its own entries show up
  // in the same final matcher. parseDNS passes such a tree for the fake-IP filter.
  DomainSetTrie seeded;
  ASSERT_TRUE(seeded.Insert("seed.example", {}));
  auto domains =
      parseDomain({"RULE-SET:ads", "+.a.example"}, &seeded, "dns.fake-ip-filter", providers);
  ASSERT_TRUE(domains) << domains.error().Message();
  ASSERT_EQ(domains->size(), 2u);
  EXPECT_TRUE(domains->back()->MatchDomain("seed.example"));
  EXPECT_TRUE(domains->back()->MatchDomain("x.a.example"));

  // The two parsers return lists of different types. Each lambda reduces its result to a size or
  // an error, so one table and one loop can run them all.
  const std::pair<std::function<Result<std::size_t>()>, std::string> errors[] = {
      {[&]() -> Result<std::size_t> {
         auto r = parseIPCIDR({"bogus"}, nullptr, "x", providers);
         if (!r) return Unexpected(r.error());
         return r->size();
       },
       "netip.ParsePrefix(\"bogus\"): invalid prefix"},
      {[&]() -> Result<std::size_t> {
         auto r = parseIPCIDR({"rule-set:ads"}, nullptr, "x", providers);
         if (!r) return Unexpected(r.error());
         return r->size();
       },
       "rule provider type error, except ipcidr,actual Domain"},
      {[&]() -> Result<std::size_t> {
         auto r = parseDomain({"a..b"}, nullptr, "x", providers);
         if (!r) return Unexpected(r.error());
         return r->size();
       },
       "invalid domain"},
      {[&]() -> Result<std::size_t> {
         auto r = parseDomain({"rule-set:nope"}, nullptr, "x", providers);
         if (!r) return Unexpected(r.error());
         return r->size();
       },
       "not found rule-set: nope"},
  };
  for (const auto& [run, want] : errors) {
    auto r = run();
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
}

// Tests here may replace the source of the interface table. TearDown runs after each of them, even
// a failed one, and drops both the source and the cached table, so no made-up interface reaches
// the next test.
class HostsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    component::iface::detail::SetSource({}, {});
    component::iface::FlushCache();
  }
  static std::string Error(std::string_view yaml) {
    auto h = parseHosts(Read(yaml));
    return h ? "ok" : h.error().Message();
  }
};

TEST_F(HostsTest, TableAndChains) {
  // Covers a name mapped to another name, a list of addresses and a wildcard key with a single
  // address.
  auto h = parseHosts(Read(R"(
hosts:
  a.example: b.example
  b.example: [1.2.3.4, 5.6.7.8]
  "+.w.example": 9.9.9.9
)"));
  ASSERT_TRUE(h) << h.error().Message();
  auto [local, okLocal] = (*h)->Search("localhost", false);
  ASSERT_TRUE(okLocal);
  EXPECT_EQ(local.IPs, (std::vector<netip::Addr>{IP("127.0.0.1")}));
  auto [a, okA] = (*h)->Search("a.example", false);
  ASSERT_TRUE(okA);
  // The search follows a.example to b.example and returns the two addresses found there.
  EXPECT_EQ(a.IPs.size(), 2u);
  EXPECT_TRUE((*h)->Search("x.w.example", false).second);
}

TEST_F(HostsTest, Errors) {
  // In the first case a.com is accepted, as b.com has no entry yet, and the cycle is found when
  // b.com is added. In the wildcard cases the first key is accepted and the second, which leads
  // into it, is the one named. The last three are values that are neither an address, a dotted
  // name nor a non-empty list of addresses.
  const std::pair<std::string, std::string> cases[] = {
      {"hosts: {a.com: b.com, b.com: a.com}", "b.com, there is a cycle in domain name mapping"},
      // A chain that loops through a wildcard key without coming back to the new key.
      {"hosts: {\"+.loop.example\": a.loop.example, c.example: a.loop.example}",
       "c.example, there is a cycle in domain name mapping"},
      {"hosts: {\"*.l.example\": x.l.example, d.example: y.l.example}",
       "d.example, there is a cycle in domain name mapping"},
      {"hosts: {a.com: nodot}", "nodot is not a valid value"},
      {"hosts: {a.com: [1.1.1.1, x]}", "[1.1.1.1 x] is not a valid value"},
      {"hosts: {a.com: []}", "[] is not a valid value"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(Error(yaml), want) << yaml;
}

TEST_F(HostsTest, LanIsTheMachinesOwnAddresses) {
  // A made-up machine with one loopback interface and one network interface. The latter also has a
  // link-local address, so each kind that must be left out is present.
  auto table = std::make_shared<component::iface::Table>();
  (*table)["lo"] = {1,    65536,
                    "lo", {*netip::Prefix::Parse("127.0.0.1/8"), *netip::Prefix::Parse("::1/128")},
                    {},   0};
  (*table)["eth0"] = {2,
                      1500,
                      "eth0",
                      {*netip::Prefix::Parse("192.168.1.5/24"), *netip::Prefix::Parse("fe80::1/64"),
                       *netip::Prefix::Parse("2001:db8::5/64")},
                      {},
                      0};
  // The lambda captures the shared pointer by value, so the table lives as long as the source is
  // installed.
  component::iface::detail::SetSource(
      [table]() -> Result<component::iface::TablePtr> { return table; }, {});
  // Drops a table that may have been cached already, so that the next read asks the new source.
  component::iface::FlushCache();
  auto h = parseHosts(Read("hosts: {me.example: lan}"));
  ASSERT_TRUE(h) << h.error().Message();
  auto [v, ok] = (*h)->Search("me.example", false);
  ASSERT_TRUE(ok);
  // Just the two eth0 addresses outside fe80::/10 are left, without their prefix lengths and in
  // the order of the interface's list.
  EXPECT_EQ(v.IPs, (std::vector<netip::Addr>{IP("192.168.1.5"), IP("2001:db8::5")}));

  // Interfaces that cannot be read leave the text, which is no value.
  component::iface::detail::SetSource(
      []() -> Result<component::iface::TablePtr> { return Unexpected("no interfaces"); }, {});
  component::iface::FlushCache();
  EXPECT_EQ(Error("hosts: {me.example: lan}"), "lan is not a valid value");
}

}  // namespace
}  // namespace veyra::config
