/*
 * Builds logic rules through ParseRule, so members are read by the same name table as top-level
 * rules, and checks what shows from outside: display form, match result, error text, and the IP
 * and process needs taken over from members. The sub-rule test first fills a shared table and
 * keeps it alive while its rules walk it. Two further tests cover the lazily built display form
 * under threads and the bracket scanner on its own.
 */
#include "engine/rules/logic/logic.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/rules/parser.h"

namespace veyra::rules::logic {
namespace {

using constant::Metadata;

// Member flags travel inside the payload, so the parameter list stays empty. The default target
// "T" is what the match checks expect back, and only SUB-RULE cases need a table.
Result<RulePtr> Parse(std::string_view tp, std::string_view payload,
                      SubRuleTablePtr table = nullptr, std::string_view target = "T") {
  return ParseRule(tp, payload, target, {}, table);
}

Metadata Host(std::string h, constant::NetWork n = constant::NetWork::TCP) {
  Metadata m;
  m.Host = std::move(h);
  m.NetWork = n;
  return m;
}

// With no members AND matches and OR does not. In the nested case a.example over TCP passes the
// OR, and the NOT passes as the network is not UDP; c.example already fails the OR.
TEST(Logic, DisplayAndMatch) {
  struct Case {
    std::string tp, payload, display;
    std::vector<std::string> hits, misses;  // hosts, over TCP
  } cases[] = {
      {"AND", "()", "()", {"any.example"}, {}},
      {"OR", "()", "()", {}, {"any.example"}},
      {"OR",
       "((DOMAIN,a.example),(DOMAIN-SUFFIX,b.example))",
       "((Domain,a.example) || (DomainSuffix,b.example))",
       {"a.example", "x.b.example"},
       {"c.example"}},
      {"NOT",
       "((DOMAIN-SUFFIX,a.example))",
       "(!(DomainSuffix,a.example))",
       {"b.example"},
       {"a.example"}},
      // Nested members show their own display form; text between groups is ignored.
      {"AND",
       "((OR,((DOMAIN,a.example),(DOMAIN,b.example))), junk (NOT,((NETWORK,UDP))))",
       "((OR,((Domain,a.example) || (Domain,b.example))) && (NOT,(!(Network,udp))))",
       {"a.example", "b.example"},
       {"c.example"}},
      // Without outer brackets the top-level groups are the members.
      {"AND",
       "(DOMAIN-KEYWORD,a),(DOMAIN-KEYWORD,b)",
       "((DomainKeyword,a) && (DomainKeyword,b))",
       {"ab.example"},
       {"a.example"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tp + c.payload);
    auto r = Parse(c.tp, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)->Payload(), c.display);
    EXPECT_EQ((*r)->Payload(), c.display);  // stable after the first call
    for (const auto& h : c.hits) {
      // Match takes a non-const reference, so the metadata needs a named variable; a temporary
      // would not bind.
      Metadata m = Host(h);
      EXPECT_EQ((*r)->Match(m), (std::pair<bool, std::string>{true, "T"})) << h;
    }
    for (const auto& h : c.misses) {
      Metadata m = Host(h);
      EXPECT_FALSE((*r)->Match(m).first) << h;
    }
  }
}

// Whole messages are compared, so rewording one breaks this test. NOT wants its member in brackets
// of its own inside the list, which is why "(DOMAIN,a.example)" gets the same error as two
// members.
TEST(Logic, Errors) {
  struct Case {
    std::string tp, payload, want;
  } cases[] = {
      {"NOT", "(DOMAIN,a.example)", "not rule must contain one rule"},
      {"NOT", "((DOMAIN,a.example),(DOMAIN,b.example))", "not rule must contain one rule"},
      {"AND", "((DOMAIN,a.example)))", "missing '('"},
      {"AND", "((DOMAIN,a.example)", "format error is missing )"},
      {"AND", "DOMAIN,a.example", "payload format error"},
      {"AND", ")(", "payload format error"},
      {"AND", "(\n)", "payload format error"},
      {"AND", "((MATCH,x))", "unsupported rule type [MATCH] on logic rule"},
      {"OR", "((SUB-RULE,x))", "unsupported rule type [SUB-RULE] on logic rule"},
      {"AND", "((domain,a.example))", "unsupported rule type: domain"},
      {"AND", "((NETWORK))", "[NETWORK] format is error"},
      {"AND", "((DSCP,99))", "DSCP couldn't be negative or exceed 63"},
      {"SUB-RULE", "(NETWORK,UDP),(NETWORK,TCP)", "Sub-Rule rule must contain one rule"},
      {"AND", std::string(65, '(') + std::string(65, ')'),
       "format error: brackets nested too deep"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.tp, c.payload);
    ASSERT_FALSE(r.has_value()) << c.tp << " " << c.payload;
    EXPECT_EQ(r.error().Message(), c.want) << c.tp << " " << c.payload;
  }
}

TEST(Logic, MemberFlagsAndNeeds) {
  // Parameters after the member's payload reach its parser.
  auto r = Parse("AND", "((IP-CIDR,10.0.0.0/8,no-resolve),(DOMAIN,a.example))");
  ASSERT_TRUE(r.has_value());
  // An IP-CIDR member without the flag would make this true, so a false result proves that
  // "no-resolve" got through the member list.
  EXPECT_FALSE((*r)->ShouldResolveIP());
  auto resolve = Parse("OR", "((IP-CIDR,10.0.0.0/8),(PROCESS-NAME,curl))");
  // One asking member is enough: the address member brings the IP need, the process member the
  // process need.
  EXPECT_TRUE((*resolve)->ShouldResolveIP());
  EXPECT_TRUE((*resolve)->ShouldFindProcess());
}

TEST(Logic, SubRuleWalk) {
  // The rules hold the table only weakly, so this local pointer has to live until the last Match
  // below.
  auto table = std::make_shared<common::SubRuleTable>();
  // inner: a.example -> proxyA; outer: UDP continues into inner, else b.example -> proxyB.
  (*table)["inner"] = {*Parse("DOMAIN", "a.example", nullptr, "proxyA"),
                       *Parse("PROCESS-NAME", "curl", nullptr, "proxyP")};
  (*table)["outer"] = {*Parse("SUB-RULE", "(NETWORK,UDP)", table, "inner"),
                       *Parse("DOMAIN", "b.example", nullptr, "proxyB")};
  auto rule = Parse("SUB-RULE", "(DOMAIN-SUFFIX,example)", table, "outer");
  ASSERT_TRUE(rule.has_value()) << rule.error().Message();
  // SUB-RULE gives its condition back as written, while AND, OR and NOT show the rewritten form.
  EXPECT_EQ((*rule)->Payload(), "(DOMAIN-SUFFIX,example)");
  EXPECT_TRUE((*rule)->ShouldFindProcess());  // asked by a rule of the set it walks
  EXPECT_FALSE((*rule)->ShouldResolveIP());

  auto match = [&](Metadata m) { return (*rule)->Match(m); };
  using P = std::pair<bool, std::string>;
  // UDP passes the first rule of "outer" and a.example is then found in "inner", so the target
  // comes from the innermost rule, not from a set name.
  EXPECT_EQ(match(Host("a.example", constant::NetWork::UDP)), (P{true, "proxyA"}));
  EXPECT_EQ(match(Host("b.example", constant::NetWork::TCP)), (P{true, "proxyB"}));
  // The nested set has no match, so the walk goes on with the next rule of "outer".
  EXPECT_EQ(match(Host("b.example", constant::NetWork::UDP)), (P{true, "proxyB"}));
  // The condition matches but the set has nothing: not matched.
  EXPECT_FALSE(match(Host("c.example")).first);
  EXPECT_FALSE(match(Host("a.test")).first);  // condition fails

  // An unknown set name is no build error; it shows only as a rule that does not match.
  auto missing = Parse("SUB-RULE", "(NETWORK,TCP)", table, "nowhere");
  Metadata m = Host("a.example");
  EXPECT_FALSE((*missing)->Match(m).first);
}

TEST(Logic, ConcurrentFirstPayload) {
  auto r = Parse("AND", "((DOMAIN,a.example),(NETWORK,UDP))");
  ASSERT_TRUE(r.has_value());
  std::vector<std::thread> threads;
  std::vector<std::string> seen(8);
  // Each thread writes its own element of a vector sized beforehand, and `i` is captured by value
  // because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = (*r)->Payload(); });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "((Domain,a.example) && (Network,udp))");
}

// The pairs are 0-11, 2-4, 5-10 and 7-9. The bracket at 7 closes before the one at 5, yet comes
// after it, since opening order counts.
TEST(Logic, FindRangesOrder) {
  auto r = FindRanges("(a(b)(c(d)))");
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].start, 0u);
  EXPECT_EQ((*r)[0].end, 11u);
  EXPECT_EQ((*r)[1].start, 2u);
  EXPECT_EQ((*r)[2].start, 5u);
  EXPECT_EQ((*r)[3].start, 7u);
  EXPECT_EQ((*r)[3].index, 3);
}

}  // namespace
}  // namespace veyra::rules::logic
