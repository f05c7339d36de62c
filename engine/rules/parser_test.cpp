/*
 * Runs ParseRule over a table with one or more rows for most rule names and compares type, display
 * form, reported needs and target, then tries one connection that must match and one that must
 * not. SUB-RULE has a test of its own because it needs a filled table, and the geo kinds have one
 * because they depend on data files. Failing input is checked by message. The small helpers at the
 * top only build metadata, so that a row can state its connections in place.
 */
#include "engine/rules/parser.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/geo_home.h"

namespace veyra::rules {
namespace {

using constant::Metadata;
using constant::RuleType;

// Starts from default metadata and lets the callback set just the fields a row is about, which
// makes the result usable as an expression inside the table.
Metadata M(const std::function<void(Metadata&)>& fill) {
  Metadata m;
  fill(m);
  return m;
}

// The parse result is dereferenced unchecked, so pass only literals known to be valid addresses.
netip::Addr IP(std::string_view s) { return *netip::Addr::Parse(s); }

// One row: what goes into ParseRule, what the built rule must report, and two connections on
// either side of its condition.
struct Case {
  std::string tp, payload;
  // Some rows carry words such as "x" or "junk" to show that unknown parameters change nothing,
  // even when placed before a real flag.
  std::vector<std::string> params;
  RuleType type;
  // May differ from the payload where the rule normalises it: "A.example" becomes "a.example",
  // "socks/http" becomes "SOCKS/HTTP" and "UDP" becomes "udp", but the process name "Curl" keeps
  // its case.
  std::string display;
  // True for the rows testing a destination address without a flag, and for the OR that contains
  // such a member.
  bool resolve;
  // The miss is not looked at for MATCH, which has no connection it could refuse.
  Metadata hit, miss;
};

// One line of every kind that builds, with the flags where they apply.
std::vector<Case> Cases() {
  auto host = [](std::string h) { return M([h](Metadata& m) { m.Host = h; }); };
  auto dst = [](std::string_view ip) { return M([a = IP(ip)](Metadata& m) { m.DstIP = a; }); };
  auto srcDst = [](std::string_view s, std::string_view d) {
    return M([a = IP(s), b = IP(d)](Metadata& m) {
      m.SrcIP = a;
      m.DstIP = b;
    });
  };
  return {
      {"DOMAIN",
       "A.example",
       {},
       RuleType::Domain,
       "a.example",
       false,
       host("a.example"),
       host("b.a.example")},
      {"DOMAIN-SUFFIX",
       "a.example",
       {},
       RuleType::DomainSuffix,
       "a.example",
       false,
       host("x.a.example"),
       host("xa.example")},
      {"DOMAIN-KEYWORD",
       "goo",
       {},
       RuleType::DomainKeyword,
       "goo",
       false,
       host("www.google.com"),
       host("example.com")},
      {"DOMAIN-REGEX",
       "^ad[0-9]+\\.",
       {},
       RuleType::DomainRegex,
       "^ad[0-9]+\\.",
       false,
       host("AD12.example"),
       host("ads.example")},
      {"IP-CIDR",
       "10.0.0.0/8",
       {},
       RuleType::IPCIDR,
       "10.0.0.0/8",
       true,
       dst("10.1.2.3"),
       dst("11.0.0.1")},
      {"IP-CIDR",
       "10.0.0.0/8",
       {"no-resolve"},
       RuleType::IPCIDR,
       "10.0.0.0/8",
       false,
       dst("10.1.2.3"),
       dst("::ffff:10.1.2.3")},
      {"IP-CIDR",
       "10.0.0.0/8",
       {"x", "src"},
       RuleType::SrcIPCIDR,
       "10.0.0.0/8",
       false,
       srcDst("10.0.0.1", "1.1.1.1"),
       srcDst("1.1.1.1", "10.0.0.1")},
      {"IP-CIDR6",
       "10.0.0.0/8",
       {},
       RuleType::IPCIDR,
       "10.0.0.0/8",
       true,
       dst("10.1.2.3"),
       dst("fe80::1")},  // accepts IPv4 too
      {"IP-CIDR6",
       "2001:db8::/32",
       {"src"},
       RuleType::SrcIPCIDR,
       "2001:db8::/32",
       false,
       srcDst("2001:db8::1", "::1"),
       srcDst("::1", "2001:db8::1")},
      {"SRC-IP-CIDR",
       "192.168.0.0/16",
       {"junk"},
       RuleType::SrcIPCIDR,
       "192.168.0.0/16",
       false,
       srcDst("192.168.1.1", "1.1.1.1"),
       srcDst("1.1.1.1", "192.168.1.1")},
      {"IP-SUFFIX",
       "0.0.0.5/8",
       {},
       RuleType::IPSuffix,
       "0.0.0.5/8",
       true,
       dst("10.1.2.5"),
       dst("10.1.2.6")},
      {"IP-SUFFIX",
       "0.0.0.5/8",
       {"no-resolve"},
       RuleType::IPSuffix,
       "0.0.0.5/8",
       false,
       dst("192.168.0.5"),
       dst("::5")},
      {"IP-SUFFIX",
       "0.0.0.5/8",
       {"src"},
       RuleType::SrcIPSuffix,
       "0.0.0.5/8",
       false,
       srcDst("1.1.1.5", "1.1.1.1"),
       srcDst("1.1.1.1", "1.1.1.5")},
      {"SRC-IP-SUFFIX",
       "::1/16",
       {},
       RuleType::SrcIPSuffix,
       "::1/16",
       false,
       srcDst("2001::1", "::"),
       srcDst("::", "2001::1")},
      {"SRC-PORT",
       "1000-2000",
       {},
       RuleType::SrcPort,
       "1000-2000",
       false,
       M([](Metadata& m) { m.SrcPort = 1500; }),
       M([](Metadata& m) { m.DstPort = 1500; })},
      {"DST-PORT",
       "80/443",
       {},
       RuleType::DstPort,
       "80/443",
       false,
       M([](Metadata& m) { m.DstPort = 443; }),
       M([](Metadata& m) { m.DstPort = 444; })},
      {"IN-PORT",
       "7890",
       {},
       RuleType::InPort,
       "7890",
       false,
       M([](Metadata& m) { m.InPort = 7890; }),
       M([](Metadata& m) { m.DstPort = 7890; })},
      {"DSCP",
       "46",
       {},
       RuleType::DSCP,
       "46",
       false,
       M([](Metadata& m) { m.DSCP = 46; }),
       M([](Metadata& m) { m.DSCP = 0; })},
      {"IN-USER",
       "alice/bob",
       {},
       RuleType::InUser,
       "alice/bob",
       false,
       M([](Metadata& m) { m.InUser = "bob"; }),
       M([](Metadata& m) { m.InUser = "Bob"; })},
      {"IN-NAME",
       "mixed",
       {},
       RuleType::InName,
       "mixed",
       false,
       M([](Metadata& m) { m.InName = "mixed"; }),
       M([](Metadata& m) { m.InName = "tun"; })},
      {"IN-TYPE",
       "socks/http",
       {},
       RuleType::InType,
       "SOCKS/HTTP",
       false,
       M([](Metadata& m) { m.Type = constant::Type::SOCKS4; }),
       M([](Metadata& m) { m.Type = constant::Type::TUN; })},
      {"PROCESS-NAME",
       "Curl",
       {},
       RuleType::ProcessName,
       "Curl",
       false,
       M([](Metadata& m) { m.Process = "curl"; }),
       M([](Metadata& m) { m.Process = "wget"; })},
      {"PROCESS-PATH",
       "/usr/bin/curl",
       {},
       RuleType::ProcessPath,
       "/usr/bin/curl",
       false,
       M([](Metadata& m) { m.ProcessPath = "/USR/BIN/CURL"; }),
       M([](Metadata& m) { m.Process = "/usr/bin/curl"; })},
      {"PROCESS-NAME-REGEX",
       "^fire(fox)?$",
       {},
       RuleType::ProcessNameRegex,
       "^fire(fox)?$",
       false,
       M([](Metadata& m) { m.Process = "Firefox"; }),
       M([](Metadata& m) { m.Process = "firefox-bin"; })},
      {"PROCESS-PATH-REGEX",
       "^/opt/",
       {},
       RuleType::ProcessPathRegex,
       "^/opt/",
       false,
       M([](Metadata& m) { m.ProcessPath = "/OPT/app"; }),
       M([](Metadata& m) { m.ProcessPath = "/usr/opt/app"; })},
      {"NETWORK",
       "UDP",
       {},
       RuleType::Network,
       "udp",
       false,
       M([](Metadata& m) { m.NetWork = constant::NetWork::UDP; }),
       M([](Metadata& m) { m.NetWork = constant::NetWork::TCP; })},
      {"AND",
       "((DOMAIN,a.example),(NETWORK,UDP))",
       {},
       RuleType::AND,
       "((Domain,a.example) && (Network,udp))",
       false,
       M([](Metadata& m) {
         // Both members must hold for the hit; the miss has the same host but leaves the network
         // at its default, so only the second member fails.
         m.Host = "a.example";
         m.NetWork = constant::NetWork::UDP;
       }),
       host("a.example")},
      {"OR",
       "((DOMAIN,a.example),(IP-CIDR,10.0.0.0/8))",
       {},
       RuleType::OR,
       "((Domain,a.example) || (IPCIDR,10.0.0.0/8))",
       true,
       dst("10.0.0.1"),
       host("b.example")},
      {"NOT",
       "((DOMAIN-SUFFIX,a.example))",
       {},
       RuleType::NOT,
       "(!(DomainSuffix,a.example))",
       false,
       host("b.example"),
       host("x.a.example")},
      {"MATCH", "ignored", {}, RuleType::MATCH, "", false, Metadata{}, Metadata{}},
  };
}

TEST(ParseRule, EveryKind) {
  // The reference is not const because Match needs to be able to change the metadata of the row.
  for (auto& c : Cases()) {
    SCOPED_TRACE(c.tp + "," + c.payload);
    // A null table is enough, as no row here is a SUB-RULE.
    auto r = ParseRule(c.tp, c.payload, "target", c.params, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    const auto& rule = **r;
    EXPECT_EQ(rule.RuleType(), c.type);
    EXPECT_EQ(rule.Payload(), c.display);
    EXPECT_EQ(rule.ShouldResolveIP(), c.resolve);
    EXPECT_EQ(rule.Adapter(), "target");
    EXPECT_TRUE(rule.ProviderNames().empty());
    // The name prefix can stand for the expected value only because no logic row has a process
    // member; adding one would need a column of its own.
    EXPECT_EQ(rule.ShouldFindProcess(), c.tp.starts_with("PROCESS-"));
    auto [hit, target] = rule.Match(c.hit);
    EXPECT_TRUE(hit);
    EXPECT_EQ(target, "target");
    if (c.tp != "MATCH") {
      EXPECT_FALSE(rule.Match(c.miss).first);
    }
  }
}

// The returned target is "proxy", from the rule inside the set, while "set" only says where to
// look.
TEST(ParseRule, SubRuleKind) {
  auto table = std::make_shared<common::SubRuleTable>();
  (*table)["set"] = {*ParseRule("DOMAIN", "a.example", "proxy", {}, nullptr)};
  auto r = ParseRule("SUB-RULE", "(NETWORK,TCP)", "set", {}, table);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->RuleType(), RuleType::SubRules);
  EXPECT_EQ((*r)->Payload(), "(NETWORK,TCP)");
  // The default network already satisfies the TCP condition, so the host is all that has to be
  // set.
  Metadata m;
  m.Host = "a.example";
  EXPECT_EQ((*r)->Match(m), (std::pair<bool, std::string>{true, "proxy"}));
  // Only the network changes, so the failure comes from the condition and the set, which would
  // still match the host, is not reached.
  m.NetWork = constant::NetWork::UDP;
  EXPECT_FALSE((*r)->Match(m).first);
}

// The values lie just outside what is accepted where there is a limit: DSCP ends at 63, so 64 is
// tried. The empty and the lower-case name reach the two closing errors of ParseRule.
TEST(ParseRule, Errors) {
  struct Bad {
    std::string tp, payload, want;
  } cases[] = {
      {"DSCP", "64", "DSCP couldn't be negative or exceed 63"},
      {"DST-PORT", "*", "payloadRule error"},
      {"IP-CIDR", "10.0.0.1", "payloadRule error"},
      {"NOT", "((DOMAIN,a.example),(DOMAIN,b.example))", "not rule must contain one rule"},
      {"UID", "1000", "uid rule not support this platform"},
      {"domain", "a.example", "unsupported rule type: domain"},
      {"", "a.example", "missing subsequent parameters: a.example"},
      {"IN-TYPE", "foo", "unknown type: FOO"},
  };
  for (const auto& c : cases) {
    // "src" is given to every row, including kinds that do not read it, and must not alter the
    // message.
    auto r = ParseRule(c.tp, c.payload, "t", {"src"}, nullptr);
    ASSERT_FALSE(r.has_value()) << c.tp;
    EXPECT_EQ(r.error().Message(), c.want) << c.tp;
  }
  // Kept out of the table because the wording of a regex error is not fixed here; it only has to
  // be present.
  auto re = ParseRule("DOMAIN-REGEX", "(", "t", {}, nullptr);
  ASSERT_FALSE(re.has_value());
  EXPECT_FALSE(re.error().Message().empty());
}

// The geo names reach their constructors with the flags of their rows; without data files and
// download addresses the data ones fail in their initialisation.
TEST(ParseRule, GeoKinds) {
  // Has to live until the end, when its directory is inspected.
  testing::TempHome home;
  // Swallows log lines while the failing initialisations run; the null at the end takes this
  // callback out again.
  log::SetOutput([](std::string_view) {});
  struct Row {
    std::string tp;
    std::vector<std::string> params;
    RuleType type;
    bool resolve;
  } rows[] = {
      {"GEOIP", {}, RuleType::GEOIP, true},
      {"GEOIP", {"no-resolve"}, RuleType::GEOIP, false},
      {"GEOIP", {"src"}, RuleType::SrcGEOIP, false},
      {"SRC-GEOIP", {}, RuleType::SrcGEOIP, false},
  };
  for (const auto& row : rows) {
    // "LAN" builds without a data file, which lets these rows test the flags alone, and its
    // display form is lower case.
    auto r = ParseRule(row.tp, "LAN", "DIRECT", row.params, nullptr);
    ASSERT_TRUE(r.has_value()) << row.tp << ": " << r.error().Message();
    EXPECT_EQ((*r)->RuleType(), row.type) << row.tp;
    EXPECT_EQ((*r)->ShouldResolveIP(), row.resolve) << row.tp;
    EXPECT_EQ((*r)->Payload(), "lan");
    Metadata m;
    // Both sides get the same private address, so the match holds for source and destination rows
    // alike; the type check above tells them apart.
    m.SrcIP = m.DstIP = IP("192.168.1.1");
    EXPECT_TRUE((*r)->Match(m).first);
  }
  // "cn" needs data, unlike "LAN", so all four names must fail here. Only the start of the message
  // is compared, as the rest depends on the file.
  for (const char* tp : {"GEOSITE", "GEOIP", "IP-ASN", "SRC-IP-ASN"}) {
    auto r = ParseRule(tp, "cn", "DIRECT", {}, nullptr);
    ASSERT_FALSE(r.has_value()) << tp;
    EXPECT_TRUE(r.error().Message().starts_with("can't download ")) << r.error().Message();
  }
  // Failed downloads must not leave partial files behind.
  EXPECT_TRUE(std::filesystem::is_empty(home.Dir()));
  log::SetOutput(nullptr);
}

}  // namespace
}  // namespace veyra::rules
