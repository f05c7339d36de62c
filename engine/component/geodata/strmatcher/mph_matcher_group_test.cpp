/*
 * Tests the hash functions against fixed values and the group through AddPattern, Build and Match.
 * Separate tests take full and domain patterns, keywords and expressions, and a last one builds a
 * large table and probes it through Lookup.
 */
#include "engine/component/geodata/strmatcher/mph_matcher_group.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::component::geodata::strmatcher {
namespace {

MphMatcherGroup Group(std::initializer_list<std::pair<std::string_view, Type>> patterns) {
  MphMatcherGroup g;
  for (auto [p, t] : patterns) EXPECT_TRUE(g.AddPattern(p, t)) << p;
  g.Build();
  return g;
}

// Besides giving a yes or no, it checks that a hit yields exactly one index and that it is 1.
bool Matches(const MphMatcherGroup& g, std::string_view name) {
  auto r = g.Match(name);
  if (r.empty()) return false;
  EXPECT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], 1u);  // every pattern reports index 1
  return true;
}

TEST(MphMatcherGroup, Hashes) {
  // Values from an independent implementation of the same definitions.
  struct Case {
    std::string_view in;
    std::uint64_t want;
  };
  // The lengths are spread so that each branch of the tail is taken, from the empty key upwards,
  // and the two longest keys also run through the 32-byte loop.
  const Case cases[] = {
      {"", 0x9aace6c151932520ull},
      {"a", 0x5e6323c3b813d939ull},
      {"abc", 0xbf25f8a611699628ull},
      {"abcde", 0x484518de20619b39ull},
      {"example.com", 0x1e7e37062ec1623aull},
      {"subdomain.example.com", 0xd8c7eccd355dfd66ull},
      {"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", 0x7dc4f866d26845c4ull},
      {"0123456789012345678901234567890123456789012345678901234567890123456789",
       0xaf307f2c02ecf460ull},
  };
  for (const auto& c : cases) EXPECT_EQ(SeededHash(c.in, 7), c.want) << c.in;
  EXPECT_EQ(RollingHash("example.com"), 0xbb5a7185u);
  EXPECT_EQ(RollingHash("empty___"), 0xbb316edau);
}

TEST(MphMatcherGroup, FullAndDomain) {
  // The mixed-case domain shows that patterns are lower-cased on the way in; the names below are
  // already in lower case, as Match expects.
  auto g = Group({{"Example.com", Type::Domain}, {"full.org", Type::Full}});
  struct Case {
    std::string_view name;
    bool want;
  };
  // ".example.com" matches because a domain stores that dotted form as a key. "a.full.org" does
  // not, because a full pattern stores none.
  const Case cases[] = {
      {"example.com", true},
      {"a.example.com", true},
      {"a.b.example.com", true},
      {"aexample.com", false},
      {"com", false},
      {".example.com", true},
      {"full.org", true},
      {"a.full.org", false},
      {"ull.org", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Matches(g, c.name), c.want) << c.name;
}

TEST(MphMatcherGroup, Keywords) {
  struct Case {
    std::vector<std::string_view> keywords;
    std::string_view name;
    bool want;
  };
  // In the first row "abcd" is read as d, c, b, a along the path of "xabcd". The failure link
  // after "b" leads to the end of "bc", but that node is not tested. Without "xabcd", "d" falls
  // back to the root and "c", "b" then reach the end of "bc" directly.
  const Case cases[] = {
      // only the node reached after each byte is tested, not its failure chain
      {{"bc", "xabcd"}, "abcd", false},
      {{"bc"}, "abcd", true},
      // "/" has no symbol of its own and counts as "a"
      {{"a/b"}, "aab", true},
      // letters fold together in the automaton
      {{"ABC"}, "xabcx", true},
      {{"example"}, "www.example.com", true},
      {{"example"}, "www.exampl.com", false},
      // bytes outside the alphabet break the walk without ending it
      {{"example"}, "\xc3\xbc.example.com", true},
      {{"\xc3\xbc"}, "\xc3\xbc.com", false},
  };
  for (const auto& c : cases) {
    MphMatcherGroup g;
    for (auto k : c.keywords) ASSERT_TRUE(g.AddPattern(k, Type::Substr));
    g.Build();
    EXPECT_EQ(Matches(g, c.name), c.want) << c.name;
  }
}

TEST(MphMatcherGroup, EmptyKeySetAndRegex) {
  MphMatcherGroup g;
  ASSERT_TRUE(g.AddPattern("^ad[0-9]+\\.", Type::Regex));
  // The failed pattern is not stored, and the group can still be built and used.
  EXPECT_FALSE(g.AddPattern("(", Type::Regex));
  g.Build();
  // No full or domain pattern was added, so Build stored its placeholder, which is found like any
  // other key.
  EXPECT_TRUE(Matches(g, "empty___"));
  EXPECT_TRUE(Matches(g, "ad12.example.com"));
  EXPECT_FALSE(Matches(g, "example.com"));
  EXPECT_FALSE(Matches(g, "empty"));
  EXPECT_TRUE(MphMatcherGroup().Match("x").empty());  // never built
}

TEST(MphMatcherGroup, PerfectHashOfManyKeys) {
  MphMatcherGroup g;
  // Enough for 2048 buckets and 8192 slots, so many buckets hold several keys and the seed search
  // has collisions to resolve.
  const int n = 5000;
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(g.AddPattern("host" + std::to_string(i) + ".net", Type::Full));
  g.Build();
  for (int i = 0; i < n; ++i) {
    std::string k = "host" + std::to_string(i) + ".net";
    EXPECT_TRUE(g.Lookup(RollingHash(k), k)) << k;
    // Numbers 5000 to 9999 were never added. Such a name still hashes to some slot, so the
    // comparison there has to turn it away.
    std::string miss = "host" + std::to_string(i + n) + ".net";
    EXPECT_FALSE(g.Lookup(RollingHash(miss), miss)) << miss;
  }
}

}  // namespace
}  // namespace veyra::component::geodata::strmatcher
