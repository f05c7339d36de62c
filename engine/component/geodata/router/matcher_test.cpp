/*
 * Tests the domain and IP matchers through their factory functions. The same records go into the
 * compact-set build and the hash build, which must give equal answers, and the compact set is also
 * compared with one built through a domain trie. Further tests cover records that a build refuses
 * or skips, the inverted matchers, and prefixes of both address families.
 */
#include "engine/component/geodata/router/matcher.h"

#include <gtest/gtest.h>

#include <variant>

#include "engine/component/trie/domain_trie.h"

namespace veyra::component::geodata::router {
namespace {

Domain D(Domain::Type t, const std::string& v) {
  Domain d;
  d.set_type(t);
  d.set_value(v);
  return d;
}

CIDR C(const std::string& ip, unsigned bits) {
  CIDR c;
  c.set_ip(ip);
  c.set_prefix(bits);
  return c;
}

// The parse result is dereferenced unchecked, so the text has to be a valid address literal.
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

// One record of each type, so that every lookup path of a build is used and Count comes to 4.
const std::vector<Domain> kRecords = {D(Domain::RootDomain, "example.com"),
                                      D(Domain::Full, "full.test"), D(Domain::Plain, "keyword"),
                                      D(Domain::Regex, "^re[0-9]+\\.org$")};

// Both builds answer the same for every record type.
TEST(DomainMatchers, SuccinctAndMphAgree) {
  struct Case {
    const char* name;
    bool want;
  };
  // The misses sit close to a hit: "xexample.com" ends with the root domain but not at a label
  // border, "a.full.test" is a subdomain of a full record, and "re.org" lacks the digit the
  // expression asks for.
  const Case cases[] = {
      {"example.com", true},     {"a.b.example.com", true},
      {"EXAMPLE.com", true},     {"xexample.com", false},
      {"full.test", true},       {"a.full.test", false},
      {"has-keyword.net", true}, {"re12.org", true},
      {"re.org", false},         {"", false},
  };
  auto succinct = NewSuccinctMatcherGroup(kRecords);
  auto mph = NewMphMatcherGroup(kRecords);
  ASSERT_TRUE(succinct.has_value());
  ASSERT_TRUE(mph.has_value());
  EXPECT_EQ((*succinct)->Count(), 4);
  EXPECT_EQ((*mph)->Count(), 4);
  for (const auto& c : cases) {
    EXPECT_EQ((*succinct)->ApplyDomain(c.name), c.want) << "succinct " << c.name;
    EXPECT_EQ((*mph)->ApplyDomain(c.name), c.want) << "mph " << c.name;
  }
  // The inversion flips the answer but passes the record count through unchanged.
  auto inverted = NewNotDomainMatcherGroup(*succinct);
  EXPECT_FALSE(inverted->ApplyDomain("example.com"));
  EXPECT_TRUE(inverted->ApplyDomain("other.net"));
  EXPECT_EQ(inverted->Count(), 4);
}

// The set built straight from the records answers as one built through a domain trie.
TEST(DomainMatchers, SuccinctSetAgreesWithTrie) {
  // Spellings with a leading "+.", "." or "*", a bare "+", upper case, non-ASCII bytes and a
  // repeated record, since these are where two ways of building the set could differ.
  const std::vector<std::pair<Domain::Type, std::string>> records = {
      {Domain::RootDomain, "Upper.COM"}, {Domain::Full, "+.plus.org"},
      {Domain::Full, ".dot.net"},        {Domain::Full, "*.star.io"},
      {Domain::RootDomain, "*.rs.io"},   {Domain::Full, "+"},
      {Domain::RootDomain, "bücher.de"}, {Domain::Full, "exact.test"},
      {Domain::Full, "exact.test"},      {Domain::RootDomain, "+"}};
  std::vector<Domain> ds;
  trie::DomainTrie<std::monostate> t;
  for (const auto& [type, v] : records) {
    ds.push_back(D(type, v));
    // The trie has no record types, so a root domain is spelled out for it: "Upper.COM" goes in as
    // "+.Upper.COM", while a full record goes in as it is.
    ASSERT_TRUE(t.Insert(type == Domain::RootDomain ? "+." + v : v, {}).has_value()) << v;
  }
  auto viaTrie = t.NewDomainSet();
  auto direct = NewSuccinctMatcherGroup(ds);
  ASSERT_TRUE(direct.has_value());
  // The expected answer is whatever the trie's set says, so this loop checks agreement and fixes
  // no answer of its own.
  for (const char* q : {"upper.com",    "a.upper.com", "plus.org",  "x.plus.org",  "dot.net",
                        "a.dot.net",    "a.star.io",   "star.io",   "a.b.star.io", "rs.io",
                        "x.rs.io",      "a.x.rs.io",   "bücher.de", "a.bücher.de", "exact.test",
                        "a.exact.test", "+",           "a.+",       "x",           "BÜCHER.de"})
    EXPECT_EQ((*direct)->ApplyDomain(q), viaTrie->Has(q)) << q;
}

TEST(DomainMatchers, BuildErrors) {
  auto badRegex = std::vector<Domain>{D(Domain::Regex, "(")};
  EXPECT_FALSE(NewSuccinctMatcherGroup(badRegex).has_value());
  EXPECT_FALSE(NewMphMatcherGroup(badRegex).has_value());
  // The two dots leave an empty label, which the set refuses.
  auto badDomain = NewSuccinctMatcherGroup(std::vector<Domain>{D(Domain::Full, "a..b")});
  ASSERT_FALSE(badDomain.has_value());
  EXPECT_EQ(badDomain.error().Message(), "invalid domain");
  Domain odd;
  // The cast yields a value that is none of the known types; the hash build reports its number in
  // the error.
  odd.set_type(static_cast<Domain::Type>(7));
  odd.set_value("x");
  auto unknown = NewMphMatcherGroup(std::vector<Domain>{odd});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(), "unsupported domain type 7");
  // The succinct build skips a type it does not know.
  auto skipped = NewSuccinctMatcherGroup(std::vector<Domain>{odd});
  ASSERT_TRUE(skipped.has_value());
  EXPECT_FALSE((*skipped)->ApplyDomain("x"));
}

TEST(IPMatchers, PrefixesAndErrors) {
  std::string v6(16, '\0');
  v6[0] = 0x20;
  v6[1] = 0x01;
  std::string mapped(16, '\0');
  mapped[10] = mapped[11] = '\xff';
  mapped[12] = 9;
  auto m = NewGeoIPMatcher(std::vector<CIDR>{C({1, 2, 0, 0}, 16), C(v6, 16), C(mapped, 120)});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ((*m)->Count(), 3);
  EXPECT_TRUE((*m)->Match(A("1.2.3.4")));
  EXPECT_FALSE((*m)->Match(A("1.3.0.0")));
  EXPECT_TRUE((*m)->Match(A("2001::1")));
  EXPECT_TRUE((*m)->Match(A("::ffff:9.0.0.1")));
  EXPECT_FALSE((*m)->Match(A("9.0.0.1")));  // a mapped record stays IPv6
  EXPECT_TRUE(NewNotIpMatcherGroup(*m)->Match(A("8.8.8.8")));

  auto five = NewGeoIPMatcher(std::vector<CIDR>{C({1, 2, 3, 4, 5}, 8)});
  ASSERT_FALSE(five.has_value());
  EXPECT_EQ(five.error().Message(), "error when loading GeoIP: invalid IP: [1 2 3 4 5]");
  // One bit more than an IPv4 address has.
  auto longPrefix = NewGeoIPMatcher(std::vector<CIDR>{C({1, 2, 3, 4}, 33)});
  ASSERT_FALSE(longPrefix.has_value());
  EXPECT_TRUE(longPrefix.error().Message().starts_with("error when loading GeoIP: "));
  // Narrowed to a signed int this prefix would become -1, and it must be refused all the same.
  EXPECT_FALSE(NewGeoIPMatcher(std::vector<CIDR>{C({1, 2, 3, 4}, 0xffffffffu)}).has_value());
}

}  // namespace
}  // namespace veyra::component::geodata::router
