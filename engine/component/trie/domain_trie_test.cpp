/*
 * Exercises the splitting of patterns into labels and then the trie built on it: which pattern
 * wins for a name, what is refused, what a walk reports and that compaction changes no answer.
 * Tests on the fixture fill trie_ through Add and mostly read it through Expect, which goes by way
 * of Find. GoogleTest makes a new fixture object for each test, so no pattern carries over from
 * one to the next.
 */
#include "engine/component/trie/domain_trie.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace veyra::component::trie {
namespace {

using Labels = std::vector<std::string>;

TEST(ValidAndSplitDomain, Cases) {
  struct Case {
    std::string_view in;
    std::optional<Labels> want;
  };
  // A leading dot yields an empty first label, while empty labels elsewhere and a lone dot are
  // refused. White space is refused at the ends but kept inside a label, and letters come out in
  // lower case.
  const Case cases[] = {
      {"", std::nullopt},
      {"example.com.", std::nullopt},
      {" example.com", std::nullopt},
      {"example.com\t", std::nullopt},
      {"\xc2\xa0"
       "example.com",
       std::nullopt},                             // no-break space counts as white space
      {"example.com\xe3\x80\x80", std::nullopt},  // ideographic space
      {"a..b", std::nullopt},
      {"a.b.", std::nullopt},
      {".", std::nullopt},
      {".example.com", Labels{"", "example", "com"}},
      {"*", Labels{"*"}},
      {"*.com", Labels{"*", "com"}},
      {"a b.com", Labels{"a b", "com"}},
      {"EXAMPLE.com", Labels{"example", "com"}},
      {"+", Labels{"+"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidAndSplitDomain(c.in), c.want) << c.in;
}

class DomainTrieTest : public ::testing::Test {
 protected:
  void Add(std::string_view pattern, std::string value) {
    ASSERT_TRUE(trie_.Insert(pattern, std::move(value))) << pattern;
  }
  std::string Find(std::string_view name) const {
    auto* n = trie_.Search(name);
    return n ? n->Data() : "-";
  }
  void Expect(std::initializer_list<std::pair<std::string_view, std::string_view>> cases) {
    for (auto [name, want] : cases) EXPECT_EQ(Find(name), want) << name;
  }
  DomainTrie<std::string> trie_;
};

TEST_F(DomainTrieTest, Precedence) {
  Add("*.example.com", "B");
  Add(".example.com", "C");
  // For a.b.example.com the "*" takes b but has nothing below it for a, so the search returns to
  // the dot wildcard of example.com.
  Expect({{"a.example.com", "B"}, {"a.b.example.com", "C"}, {"example.com", "-"}});
  Add("a.example.com", "A");
  Expect({{"a.example.com", "A"}, {"c.example.com", "B"}, {"A.Example.COM", "A"}});
}

TEST_F(DomainTrieTest, FallsBackToWildcardsAbove) {
  Add(".example.com", "dot");
  Add("a.b.example.com", "ab");
  Expect({{"c.b.example.com", "dot"}, {"a.b.example.com", "ab"}, {"b.example.com", "dot"}});
  Add("a.*.org", "mid");
  Add("*", "one");
  // a.x.y.org fails because "*" takes y and then finds no x, org has no dot wildcard, and the "*"
  // at the root covers a single label only.
  Expect({{"a.x.org", "mid"}, {"a.x.y.org", "-"}, {"localhost", "one"}, {"x.org", "-"}});
}

TEST_F(DomainTrieTest, PlusForms) {
  Add("+.example.com", "P");
  Expect({{"example.com", "P"}, {"a.b.example.com", "P"}, {"example.org", "-"}});
  DomainTrie<std::string> all;
  // A bare + leaves no labels after the plus, so the value goes to the root and to the root's dot
  // child; the latter answers every valid query that finds nothing better.
  ASSERT_TRUE(all.Insert("+", "all"));
  for (auto q : {"com", "a.b.c", "localhost"}) EXPECT_NE(all.Search(q), nullptr) << q;
}

TEST_F(DomainTrieTest, QueriesThatNeverMatch) {
  // With + stored the root holds a value, so the empty name would match if Search did not refuse
  // it first.
  Add("+", "all");
  Add(".example.com", "dot");
  for (auto q : {"", ".example.com", "a..example.com", "example.com.", " a.example.com"})
    EXPECT_EQ(trie_.Search(q), nullptr) << q;
}

TEST_F(DomainTrieTest, InsertReplacesAndRefuses) {
  Add("example.com", "1");
  Add("EXAMPLE.com", "2");
  Expect({{"example.com", "2"}});
  auto e = trie_.Insert("a..b", "x");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Message(), "invalid domain");
  // more labels than any DNS name has
  std::string deep;
  // 128 labels of a plus com make 129, one over kMaxLabels; dropping the first two characters
  // brings the name to the limit.
  for (int i = 0; i < 128; ++i) deep += "a.";
  EXPECT_FALSE(trie_.Insert(deep + "com", "x"));
  EXPECT_TRUE(trie_.Insert(deep.substr(2) + "com", "x"));
  EXPECT_EQ(Find(deep + "com"), "-");
  EXPECT_EQ(Find(deep.substr(2) + "com"), "x");
  std::size_t n = 0;
  trie_.Foreach([&](std::string_view, const std::string&) { return ++n, true; });
  EXPECT_EQ(n, 2u);
}

TEST_F(DomainTrieTest, Empty) {
  EXPECT_TRUE(trie_.IsEmpty());
  Add("localhost", "");
  EXPECT_FALSE(trie_.IsEmpty());
}

TEST_F(DomainTrieTest, ForeachReportsPatterns) {
  Add("+.example.com", "p");
  Add(".a.org", "d");
  Add("*.b.net", "s");
  std::multiset<std::string> seen;
  trie_.Foreach([&](std::string_view p, const std::string&) { return seen.emplace(p), true; });
  EXPECT_EQ(seen,
            (std::multiset<std::string>{"example.com", "+.example.com", "+.a.org", "*.b.net"}));
  std::size_t calls = 0;
  // The visitor returns true once and then false, so the walk stops after two of the four
  // patterns.
  trie_.Foreach([&](std::string_view, const std::string&) { return ++calls < 2; });
  EXPECT_EQ(calls, 2u);
}

TEST_F(DomainTrieTest, OptimizeKeepsResults) {
  const char* patterns[] = {"a.example.com",      "b.example.com", "*.example.com", "+.x.org",
                            "only.one.child.net", "c.example.com", "*.*.deep.io",   "+"};
  const char* names[] = {
      "a.example.com", "z.example.com", "x.org",     "q.x.org", "only.one.child.net",
      "one.child.net", "a.b.deep.io",   "a.deep.io", "com",     "zz.yy"};
  // Each value is its own pattern, so an equal result before and after means the same pattern won.
  for (auto* p : patterns) Add(p, p);
  std::map<std::string, std::string> before;
  for (auto* n : names) before[n] = Find(n);
  trie_.Optimize();
  for (auto* n : names) EXPECT_EQ(Find(n), before[n]) << n;
}

}  // namespace
}  // namespace veyra::component::trie
