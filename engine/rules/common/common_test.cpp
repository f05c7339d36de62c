/*
 * Pins down which connections each rule kind hits and which payloads it refuses. The tests build a
 * rule from its payload and target, fill in a Metadata by hand and pass both to Hits. Many
 * refusals are compared by their full message, so rewording an error breaks tests here. Several
 * tests reuse one Metadata and change a field at a time; fields set earlier still count, so the
 * order of statements matters.
 */
#include <gtest/gtest.h>

#include <functional>

#include "engine/rules/common/domain.h"
#include "engine/rules/common/idna.h"
#include "engine/rules/common/inbound.h"
#include "engine/rules/common/ipcidr.h"
#include "engine/rules/common/port.h"
#include "engine/rules/common/process.h"
#include "engine/rules/common/regex.h"

namespace veyra::rules::common {
namespace {

using constant::Metadata;

// An empty sniff leaves SniffHost empty, and the domain rules then look at Host.
Metadata Host(std::string host, std::string sniff = "") {
  Metadata m;
  m.Host = std::move(host);
  m.SniffHost = std::move(sniff);
  return m;
}

// The parse result is dereferenced unchecked, so ip must be a valid address literal.
Metadata Dst(std::string_view ip) {
  Metadata m;
  m.DstIP = *netip::Addr::Parse(ip);
  return m;
}

// Takes the metadata by value because Match gets a non-const reference; the caller's copy stays as
// it was. A hit must also name the rule's own adapter, so each positive check covers the target
// too.
bool Hits(const constant::Rule& r, Metadata m) {
  auto [ok, target] = r.Match(m);
  if (ok) {
    EXPECT_EQ(target, r.Adapter());
  }
  return ok;
}

// Each label is converted on its own, so both labels of the Japanese name get an xn-- prefix.
// Capitals outside ASCII are lowered before encoding: the Ü in MÜNCHEN is encoded as ü.
TEST(Idna, LowerCaseAndPunycode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Example.COM", "example.com"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"MÜNCHEN.de", "xn--mnchen-3ya.de"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      // No validation: symbols and an all-non-ASCII label still convert.
      {"☃.net", "xn--n3h.net"},
      // Already ASCII forms pass through.
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeDomain(c.in), c.want) << c.in;
}

TEST(DomainRules, HostMatching) {
  auto suffix = NewDomainSuffix("A.Example", "proxy");
  EXPECT_EQ(suffix->Payload(), "a.example");
  EXPECT_TRUE(Hits(*suffix, Host("a.example")));
  EXPECT_TRUE(Hits(*suffix, Host("x.a.example")));
  // The text ends in "a.example", but a suffix has to start at a label boundary, and here an x
  // stands where the dot should be.
  EXPECT_FALSE(Hits(*suffix, Host("xa.example")));
  EXPECT_FALSE(Hits(*suffix, Host("example")));

  auto domain = NewDomain("a.example", "d");
  EXPECT_TRUE(Hits(*domain, Host("a.example")));
  EXPECT_FALSE(Hits(*domain, Host("b.a.example")));
  // The sniffed host replaces the requested one: Host is not tried as well.
  EXPECT_TRUE(Hits(*domain, Host("other.example", "a.example")));
  EXPECT_FALSE(Hits(*domain, Host("a.example", "other.example")));

  auto kw = NewDomainKeyword("GOOG", "k");
  EXPECT_TRUE(Hits(*kw, Host("www.google.com")));
  EXPECT_FALSE(Hits(*kw, Host("www.example.com")));
  // The empty keyword is contained in every host, so it is accepted and hits.
  EXPECT_TRUE(Hits(*NewDomainKeyword("", "k"), Host("anything")));

  // The payload is stored in its ASCII form, so a rule written in Unicode hits a host that arrives
  // as punycode.
  auto idn = NewDomain("Bücher.example", "i");
  EXPECT_EQ(idn->Payload(), "xn--bcher-kva.example");
  EXPECT_TRUE(Hits(*idn, Host("xn--bcher-kva.example")));
}

TEST(DomainRules, Regex) {
  auto re = NewDomainRegex(R"(^(?!ads\.).*\.EXAMPLE$)", "r");
  ASSERT_TRUE(re.has_value()) << re.error().Message();
  // The payload keeps the pattern's capitals, unlike the plain domain rules, which lower theirs.
  EXPECT_EQ((*re)->Payload(), R"(^(?!ads\.).*\.EXAMPLE$)");
  EXPECT_TRUE(Hits(**re, Host("www.example")));  // case-insensitive, look-ahead
  // The anchor leaves one starting position, and there the look-ahead sees "ads." and refuses.
  EXPECT_FALSE(Hits(**re, Host("ads.example")));
  // Search, not a whole-text match.
  EXPECT_TRUE(Hits(**NewDomainRegex("oo", "r"), Host("google.com")));
  // Back-references.
  EXPECT_TRUE(Hits(**NewDomainRegex(R"((\w)\1)", "r"), Host("google.com")));

  auto bad = NewDomainRegex("a(b", "r");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("missing closing parenthesis"), std::string::npos);

  // Catastrophic backtracking hits the match limit and counts as no match.
  auto evil = NewDomainRegex("^(a|a?)+$", "r");
  // The final b rules out a match, but backtracking would try the ways to split 60 letters between
  // the two alternatives, which grow exponentially. The check is also that Match comes back at
  // all.
  ASSERT_TRUE(evil.has_value());
  EXPECT_FALSE(Hits(**evil, Host(std::string(60, 'a') + "b")));
}

TEST(Regex, CaseSensitiveAndReplace) {
  auto cs = Regex::CompileCaseSensitive("HK");
  ASSERT_TRUE(cs.has_value());
  EXPECT_TRUE(cs->Search("a HK b"));
  EXPECT_FALSE(cs->Search("a hk b"));

  struct Case {
    const char* pattern;
    const char* subject;
    const char* target;
    const char* want;
  };
  // In the target, $1 or ${cc} inserts a group and $$ a single dollar sign. For "HK 7" the whole
  // match is replaced by group cc and a dollar; the 7 is lost because the target does not name its
  // group.
  for (const Case& c : {
           Case{"S$", "xS", "T", "xT"},                              // one match at the end
           Case{"o", "foo", "0", "f00"},                             // every match
           Case{"(\\w+)-(\\d+)", "hk-01", "$2_$1", "01_hk"},           // numbered groups
           Case{"(?<cc>[A-Z]{2}) (\\d+)", "HK 7", "${cc}$$", "HK$"},  // named group, dollar
           Case{"z", "abc", "y", "abc"},                             // no match
           Case{"a", "aaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbbb", nullptr},  // output grows
       }) {
    auto re = Regex::CompileCaseSensitive(c.pattern);
    ASSERT_TRUE(re.has_value()) << c.pattern;
    auto got = re->ReplaceAll(c.subject, c.target);
    ASSERT_TRUE(got.has_value()) << c.pattern << ": " << got.error().Message();
    // A null want marks the row where only the length is checked: 8 matches of 25 letters each
    // turn 8 bytes into 200.
    if (c.want != nullptr) {
      EXPECT_EQ(*got, c.want) << c.pattern;
    } else {
      EXPECT_EQ(got->size(), 8u * 25u);
    }
  }
  // A group the pattern does not have is an error, not an empty text.
  EXPECT_FALSE(Regex::CompileCaseSensitive("a")->ReplaceAll("a", "$3").has_value());
}

TEST(IPRules, CIDR) {
  auto r = NewIPCIDR("1.2.3.4/24", "p");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->Payload(), "1.2.3.4/24");
  EXPECT_EQ((*r)->RuleType(), constant::RuleType::IPCIDR);
  EXPECT_TRUE((*r)->ShouldResolveIP());
  EXPECT_TRUE(Hits(**r, Dst("1.2.3.0")));
  EXPECT_TRUE(Hits(**r, Dst("1.2.3.255")));
  EXPECT_FALSE(Hits(**r, Dst("1.2.4.0")));
  EXPECT_FALSE(Hits(**r, Metadata{}));  // no address

  auto ten = NewIPCIDR("10.0.0.0/8", "p");
  // An IPv4 address mapped into IPv6 is not unwrapped, so an IPv4 prefix misses it.
  EXPECT_FALSE(Hits(**ten, Dst("::ffff:10.1.2.3")));

  auto v6 = NewIPCIDR("fe80::/10", "p");
  EXPECT_TRUE(Hits(**v6, Dst("fe80::1%eth0")));  // zone removed

  // The source option changes both the reported type and the address that is looked at; no-resolve
  // turns ShouldResolveIP off.
  auto src = NewIPCIDR("10.0.0.0/8", "p", {WithIPCIDRSourceIP(true), WithIPCIDRNoResolve(true)});
  EXPECT_EQ((*src)->RuleType(), constant::RuleType::SrcIPCIDR);
  EXPECT_FALSE((*src)->ShouldResolveIP());
  Metadata m = Dst("10.0.0.1");
  EXPECT_FALSE(Hits(**src, m));
  m.SrcIP = *netip::Addr::Parse("10.9.9.9");
  EXPECT_TRUE(Hits(**src, m));

  // In turn: no prefix length, a length above 32, no address, and nothing at all. All four give
  // the same message.
  for (auto bad : {"10.0.0.1", "10.0.0.0/33", "x/8", ""}) {
    auto e = NewIPCIDR(bad, "p");
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().Message(), "payloadRule error");
  }
}

TEST(IPRules, Suffix) {
  struct Case {
    std::string payload;
    std::vector<std::string> hit, miss;
  } cases[] = {
      {"0.0.0.5/8", {"10.1.2.5", "192.168.0.5"}, {"10.1.2.6", "::5", "::ffff:10.1.2.5"}},
      {"10.1.2.5/32", {"10.1.2.5"}, {"11.1.2.5", "::a01:205"}},
      {"0.0.0.1/4", {"9.9.9.1", "9.9.9.241"}, {"9.9.9.2"}},  // low 4 bits only
      {"0.0.1.1/12", {"9.9.241.1"}, {"9.9.2.1"}},
      {"1.2.3.4/0", {"9.9.9.9"}, {"::1"}},
      {"::1/16", {"2001:db8::1", "::1"}, {"::2", "0.0.0.1"}},
  };
  for (const auto& c : cases) {
    auto r = NewIPSuffix(c.payload, "s", false, false);
    ASSERT_TRUE(r.has_value()) << c.payload;
    EXPECT_EQ((*r)->Payload(), c.payload);
    for (const auto& ip : c.hit) EXPECT_TRUE(Hits(**r, Dst(ip))) << c.payload << " " << ip;
    for (const auto& ip : c.miss) EXPECT_FALSE(Hits(**r, Dst(ip))) << c.payload << " " << ip;
  }
  // Without a slash the payload is refused; it is not read as a full-length suffix.
  auto bare = NewIPSuffix("10.1.2.5", "s", false, false);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().Message(), "payloadRule error");
}

TEST(RangeRules, PortAndDSCP) {
  // A slash separates the pieces and a dash gives a range with both ends included, so 444 hits.
  auto p = NewPort("80/443-444", "p", constant::RuleType::DstPort);
  ASSERT_TRUE(p.has_value());
  Metadata m;
  m.DstPort = 444;
  m.SrcPort = 80;
  EXPECT_TRUE(Hits(**p, m));
  auto src = NewPort("443", "p", constant::RuleType::SrcPort);
  // The source port is 80 here, so a rule for source port 443 misses.
  EXPECT_FALSE(Hits(**src, m));

  // Two messages are told apart: the short one for a payload that names no ports, the longer one
  // for text that fails as a range.
  struct Bad {
    std::string payload, want;
  } bad[] = {
      {"*", "payloadRule error"},
      {"", "payloadRule error"},
      {"abc", "payloadRule error, intRanges error"},
      {"70000", "payloadRule error, intRanges error"},  // refused, not wrapped to 4464
  };
  for (const auto& b : bad) {
    auto e = NewPort(b.payload, "p", constant::RuleType::DstPort);
    ASSERT_FALSE(e.has_value()) << b.payload;
    EXPECT_EQ(e.error().Message(), b.want);
  }

  auto d = NewDSCP("10-12/46", "d");
  ASSERT_TRUE(d.has_value());
  for (int v : {10, 11, 12, 46}) {
    m.DSCP = static_cast<std::uint8_t>(v);
    EXPECT_TRUE(Hits(**d, m)) << v;
  }
  m.DSCP = 13;
  EXPECT_FALSE(Hits(**d, m));
  // DSCP is still 13, which the list above missed; here the star means any value, whereas NewPort
  // refuses it.
  EXPECT_TRUE(Hits(**NewDSCP("*", "d"), m));
  // 64 is just past the limit, 300 would become 44 if it were cut to one byte, and 0-64 is refused
  // for its upper end alone.
  for (auto big : {"64", "300", "0-64"}) {
    auto e = NewDSCP(big, "d");
    ASSERT_FALSE(e.has_value()) << big;
    EXPECT_EQ(e.error().Message(), "DSCP couldn't be negative or exceed 63");
  }
  auto e = NewDSCP("x", "d");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "parse DSCP rule fail: intRanges error");
}

TEST(InboundRules, NetworkNameUserType) {
  // The network name is accepted in any mix of case and reported in lower case.
  auto udp = NewNetworkType("UdP", "n");
  ASSERT_TRUE(udp.has_value());
  EXPECT_EQ((*udp)->Payload(), "udp");
  Metadata m;
  m.NetWork = constant::NetWork::UDP;
  EXPECT_TRUE(Hits(**udp, m));
  m.NetWork = constant::NetWork::TCP;
  EXPECT_FALSE(Hits(**udp, m));
  EXPECT_EQ(NewNetworkType("all", "n").error().Message(), "unsupported network type, only TCP/UDP");

  auto names = NewInName("mixed/Socks-In", "n");
  m.InName = "Socks-In";
  EXPECT_TRUE(Hits(**names, m));
  m.InName = "socks-in";
  // Inbound names are compared with case, unlike network and type names.
  EXPECT_FALSE(Hits(**names, m));
  auto users = NewInUser("alice/", "u");  // the empty piece is a name too
  // InUser has not been set yet, so it equals the empty piece after the slash.
  EXPECT_TRUE(Hits(**users, m));
  m.InUser = "bob";
  EXPECT_FALSE(Hits(**users, m));

  // "socks" stands for both SOCKS4 and SOCKS5. The payload keeps the short name in upper case and
  // is not expanded.
  auto types = NewInType("socks/http", "t");
  ASSERT_TRUE(types.has_value());
  EXPECT_EQ((*types)->Payload(), "SOCKS/HTTP");
  for (auto t : {constant::Type::SOCKS4, constant::Type::SOCKS5, constant::Type::HTTP}) {
    m.Type = t;
    EXPECT_TRUE(Hits(**types, m));
  }
  m.Type = constant::Type::TUN;
  EXPECT_FALSE(Hits(**types, m));
  EXPECT_EQ(NewInType("foo", "t").error().Message(), "unknown type: FOO");

  // An entirely empty payload is refused, although an empty piece within a list is allowed.
  EXPECT_EQ(NewInName("", "n").error().Message(), "in name couldn't be empty");
  EXPECT_EQ(NewInUser("", "n").error().Message(), "in user couldn't be empty");
  EXPECT_EQ(NewInType("", "n").error().Message(), "in type couldn't be empty");
}

TEST(ProcessRules, NameAndPath) {
  Metadata m;
  m.Process = "safari";
  m.ProcessPath = "/applications/Safari.app/Contents/MacOS/Safari";
  // The third argument picks the process name (true) or its path (false), and the fourth makes the
  // payload a regular expression.
  auto name = NewProcess("Safari", "p", true, false);
  ASSERT_TRUE(name.has_value());
  EXPECT_TRUE((*name)->ShouldFindProcess());
  EXPECT_TRUE(Hits(**name, m));
  m.Process = "safari2";
  // The whole name must match; a common beginning is not enough.
  EXPECT_FALSE(Hits(**name, m));

  auto path = NewProcess("^/Applications/", "p", false, true);
  EXPECT_EQ((*path)->RuleType(), constant::RuleType::ProcessPathRegex);
  // The stored path starts with a lower-case "/applications", so this hit also shows that the path
  // pattern ignores case.
  EXPECT_TRUE(Hits(**path, m));
  m.ProcessPath = "/usr/bin/Safari";
  EXPECT_FALSE(Hits(**path, m));

  // Unicode case folding: the Kelvin sign folds to k, Ä to ä.
  auto uni = NewProcess("Käse", "p", true, false);
  m.Process = "\u212A\u00C4SE";
  EXPECT_TRUE(Hits(**uni, m));
  m.Process = "kase";
  // Folding removes case but not accents: ä and a stay different letters.
  EXPECT_FALSE(Hits(**uni, m));

  // A payload that is not UTF-8 still folds its ASCII letters.
  auto raw = NewProcess("a\xff", "p", true, false);
  m.Process = "A\xff";
  EXPECT_TRUE(Hits(**raw, m));
  m.Process = "b\xff";
  // The invalid byte is the same in both, so the miss comes from the letter: bytes that are not
  // UTF-8 do not make the rule hit everything.
  EXPECT_FALSE(Hits(**raw, m));

  // A broken pattern is reported when the rule is built, not when it is matched.
  EXPECT_FALSE(NewProcess("(", "p", true, true).has_value());
}

// Empty metadata is enough for a hit, since this rule looks at none of its fields.
TEST(MatchRule, Always) {
  MatchRule r("direct");
  EXPECT_TRUE(Hits(r, Metadata{}));
  EXPECT_EQ(r.Payload(), "");
  EXPECT_EQ(r.RuleType(), constant::RuleType::MATCH);
}

}  // namespace
}  // namespace veyra::rules::common
