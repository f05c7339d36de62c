/*
 * Checks how configuration text becomes routing rules, from splitting a single line to rejecting
 * circular sub-rules. YAML fixtures pass through Read into a RawConfig, and the parsers' error
 * texts are compared literally. RulesError and SubRulesError reduce a parse to one string, so a
 * table of cases can pair input with outcome. SUB-RULE rules hold on to the table they were parsed
 * against, so lists may be added to it after the rules that name them.
 */
#include "engine/config/rules.h"

#include <gtest/gtest.h>

#include <chrono>

#include "engine/constant/metadata.h"
#include "engine/rules/parser.h"

namespace veyra::config {
namespace {

// A fixture that fails to parse is reported here and replaced by an empty config, so the calling
// test runs on instead of dereferencing an error. gtest evaluates the streamed message only on
// failure, so c.error() is not touched when a value is present.
RawConfig Read(std::string_view yaml) {
  auto c = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(c) << yaml << ": " << c.error().Message();
  return c ? std::move(*c) : RawConfig{};
}

// Only the names matter to the rule parsers.
ProxyTable Names(std::initializer_list<const char*> names) {
  ProxyTable t;
  for (const char* n : names) t[n] = nullptr;
  return t;
}

// DIRECT and REJECT are the only targets that exist here, so a name like Nope must fail. The
// default sub-rule table is built anew for each call, which keeps one case from leaking entries
// into the next. The last argument, "rules", is the prefix seen in messages such as rules[0].
std::string RulesError(std::vector<std::string> lines, const RuleProviderTable& providers = {},
                       SubRuleTablePtr subRules = std::make_shared<SubRuleTable>()) {
  auto r = parseRules(lines, Names({"DIRECT", "REJECT"}), providers, subRules, "rules");
  return r ? "ok" : r.error().Message();
}

// No rule providers are passed, so fixtures for this helper cannot use RULE-SET. YAML that does
// not unmarshal is already flagged in Read.
std::string SubRulesError(std::string_view yaml) {
  auto r = parseSubRules(Read(yaml), Names({"DIRECT", "REJECT"}), {});
  return r ? "ok" : r.error().Message();
}

// Parameters are compared as whole vectors, so the number of empty strings matters: {""} for a
// DOMAIN line and {} for an AND line are different results.
TEST(RuleLineTest, FieldsTargetAndParameters) {
  struct Case {
    std::string line, type, payload, target;
    std::vector<std::string> params;
  };
  // In the DOMAIN-REGEX case the comma inside {1,3} belongs to the payload. A plain split at
  // commas would give "^a{1" as payload and "3}\.com$" as target.
  const Case cases[] = {
      // Two fields: no payload, two empty parameters; the type in upper case.
      {"match,DIRECT", "MATCH", "", "DIRECT", {"", ""}},
      {"IP-CIDR,10.0.0.0/8,DIRECT,no-resolve", "IP-CIDR", "10.0.0.0/8", "DIRECT", {"no-resolve"}},
      {"IP-CIDR, 10.0.0.0/8, DIRECT, no-resolve",
       "IP-CIDR",
       "10.0.0.0/8",
       "DIRECT",
       {"no-resolve"}},
      // Three fields leave one empty parameter.
      {"DOMAIN,a.com,DIRECT", "DOMAIN", "a.com", "DIRECT", {""}},
      // MATCH keeps everything after its target as parameters.
      {"MATCH,DIRECT,x", "MATCH", "", "DIRECT", {"x", ""}},
      // Comma-tolerant kinds: the inner fields joined again without their spaces.
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT",
       "AND",
       "((DOMAIN,a.com),(NETWORK,UDP))",
       "REJECT",
       {}},
      {"and, ((DOMAIN, a.com), (NETWORK, UDP)) , REJECT",
       "AND",
       "((DOMAIN,a.com),(NETWORK,UDP))",
       "REJECT",
       {}},
      {"DOMAIN-REGEX,^a{1,3}\\.com$,DIRECT", "DOMAIN-REGEX", "^a{1,3}\\.com$", "DIRECT", {}},
  };
  for (const auto& c : cases) {
    auto r = SplitRuleLine(c.line);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(r->Type, c.type) << c.line;
    EXPECT_EQ(r->Payload, c.payload) << c.line;
    EXPECT_EQ(r->Target, c.target) << c.line;
    EXPECT_EQ(r->Params, c.params) << c.line;
  }
}

TEST(ParseRulesTest, BuildsTheRulesInOrder) {
  auto r = parseRules({"match,DIRECT", "IP-CIDR, 10.0.0.0/8, DIRECT, no-resolve",
                       "AND,((DOMAIN,a.com),(NETWORK,UDP)),REJECT"},
                      Names({"DIRECT", "REJECT"}), {}, std::make_shared<SubRuleTable>(), "rules");
  ASSERT_TRUE(r) << r.error().Message();
  // Guards the indexing that follows; a shorter list would be read out of bounds.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0]->RuleType(), constant::RuleType::MATCH);
  EXPECT_EQ((*r)[0]->Payload(), "");
  EXPECT_EQ((*r)[1]->RuleType(), constant::RuleType::IPCIDR);
  EXPECT_EQ((*r)[1]->Payload(), "10.0.0.0/8");
  EXPECT_FALSE((*r)[1]->ShouldResolveIP());  // the "no-resolve" parameter reached the rule
  EXPECT_EQ((*r)[2]->RuleType(), constant::RuleType::AND);
  EXPECT_EQ((*r)[2]->Adapter(), "REJECT");
}

// Messages have the form prefix[index] [line] error: reason, with the index counted from zero. In
// the case with two lines, MATCH parses and FOO fails, so the message names rules[1].
TEST(ParseRulesTest, Errors) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"DOMAIN,a.com,Nope"}, "rules[0] [DOMAIN,a.com,Nope] error: proxy [Nope] not found"},
      // A comma-tolerant kind without any comma has no target.
      {{"AND"}, "rules[0] [AND] error: format invalid"},
      {{"SUB-RULE"}, "rules[0] [SUB-RULE] error: format invalid"},
      {{"DOMAIN"}, "rules[0] [DOMAIN] error: format invalid"},
      {{"DOMAIN a.com DIRECT"}, "rules[0] [DOMAIN a.com DIRECT] error: format invalid"},
      {{""}, "rules[0] [] error: format invalid"},
      // The target is checked before the type.
      {{"FOO,x,Nope"}, "rules[0] [FOO,x,Nope] error: proxy [Nope] not found"},
      {{"MATCH,DIRECT", "FOO,x,DIRECT"},
       "rules[1] [FOO,x,DIRECT] error: unsupported rule type: FOO"},
      {{"SUB-RULE,(NETWORK,TCP),Z"},
       "rules[0] [SUB-RULE,(NETWORK,TCP),Z] error: sub-rule [Z] not found"},
      {{"RULE-SET,nope,DIRECT"},
       "rules[0] [RULE-SET,nope,DIRECT] error: rule set [nope] not found"},
  };
  for (const auto& [lines, want] : cases) {
    EXPECT_EQ(RulesError(lines), want);
  }
}

TEST(RuleProvidersTest, RuleSetRulesNameKnownProviders) {
  RawConfig cfg = Read(R"(
rule-providers:
  ads: {type: inline, behavior: domain, payload: [ads.example]}
  lan: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}
)");
  // The parsed table is handed to RulesError below, where RULE-SET looks its payload up by
  // provider name. Without a table, as in the Errors test above, the same kind of line ends in
  // "rule set [...] not found".
  auto providers = parseRuleProviders(cfg);
  ASSERT_TRUE(providers) << providers.error().Message();
  ASSERT_EQ(providers->size(), 2u);
  EXPECT_EQ(providers->at("ads")->Name(), "ads");
  EXPECT_EQ(providers->at("lan")->Behavior(), constant::provider::RuleBehavior::IPCIDR);
  EXPECT_EQ(RulesError({"RULE-SET,ads,REJECT", "RULE-SET,lan,DIRECT,no-resolve"}, *providers),
            "ok");

  // The provider parser's error comes through unchanged.
  auto bad = parseRuleProviders(Read("rule-providers:\n  x: {type: inline}\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "key 'behavior' missing");
}

TEST(SubRulesTest, ListsNameEachOtherInAnyOrder) {
  // A refers forward to B, so the list names have to be known before the rules inside them are
  // parsed.
  auto r = parseSubRules(Read(R"(
sub-rules:
  A: ["SUB-RULE,(NETWORK,TCP),B", "MATCH,DIRECT"]
  B: ["DOMAIN,a.com,REJECT"]
)"),
                         Names({"DIRECT", "REJECT"}), {});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->at("A").size(), 2u);
  ASSERT_EQ((*r)->at("B").size(), 1u);

  // The SUB-RULE walks the table it was parsed against.
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.Host = "a.com";
  // TCP satisfies the condition of A's first rule, so matching moves on to B, where DOMAIN,a.com
  // fits the host. The result carries REJECT, the target found inside B, and not the list name B.
  EXPECT_EQ((*r)->at("A")[0]->Match(m), (std::pair<bool, std::string>{true, "REJECT"}));
}

// The first case can never loop for real traffic, since one connection is not both TCP and UDP,
// yet it is rejected: the check follows names and ignores conditions. The reported path starts and
// ends with the same list, and leaves out lists outside the cycle, such as A in the second case.
TEST(SubRulesTest, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(
sub-rules:
  A: ["SUB-RULE,(NETWORK,TCP),B"]
  B: ["SUB-RULE,(NETWORK,UDP),A"]
)",
       "sub-rule error: circular references [A->B->A]"},
      // A list reaching itself through a third.
      {R"(
sub-rules:
  A: ["MATCH,DIRECT"]
  B: ["SUB-RULE,(NETWORK,TCP),C"]
  C: ["SUB-RULE,(NETWORK,TCP),D"]
  D: ["SUB-RULE,(NETWORK,TCP),B"]
)",
       "sub-rule error: circular references [B->C->D->B]"},
      {R"(
sub-rules:
  A: ["SUB-RULE,(NETWORK,TCP),A"]
)",
       "sub-rule error: circular references [A->A]"},
      // Not found before any reference check.
      {R"(
sub-rules:
  A: ["MATCH,DIRECT", "SUB-RULE,(NETWORK,TCP),Z"]
)",
       "sub-rules[A][1] [SUB-RULE,(NETWORK,TCP),Z] error: sub-rule [Z] not found"},
      {R"(
sub-rules:
  "": ["MATCH,DIRECT"]
)",
       "sub-rule name is empty"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(SubRulesError(yaml), want) << yaml;
}

TEST(SubRulesTest, SharedMembersAreWalkedOnce) {
  // Each list names the next one twice: a walk per path would take 2^40 steps.
  std::string yaml = "sub-rules:\n";
  // Writes L0 to L39, each with two rules naming its successor, so there are 80 references in all.
  // Reaching a list a second time must not be taken for a cycle, which is why the expected outcome
  // is "ok".
  for (int i = 0; i < 40; ++i)
    yaml += "  L" + std::to_string(i) + ": [\"SUB-RULE,(NETWORK,TCP),L" + std::to_string(i + 1) +
            "\", \"SUB-RULE,(NETWORK,UDP),L" + std::to_string(i + 1) + "\"]\n";
  // Ends the chain; without it L39 would name a list that does not exist and the parse would fail
  // for another reason.
  yaml += "  L40: [\"MATCH,DIRECT\"]\n";
  EXPECT_EQ(SubRulesError(yaml), "ok");
}

// A checker that called itself once per link would nest 100000 calls here. The table is filled by
// hand through ParseRule, without going through YAML.
TEST(SubRulesTest, LongChainsNeedNoDeepStack) {
  // One list per link, each naming the next, the last naming the first.
  constexpr int kLinks = 100000;
  auto table = std::make_shared<SubRuleTable>();
  // The closing link is parsed while the table is still empty, so ParseRule must accept a target
  // that is not there yet.
  auto rule = rules::ParseRule("SUB-RULE", "(NETWORK,TCP)", "L0", {}, table);
  ASSERT_TRUE(rule) << rule.error().Message();
  (*table)["L" + std::to_string(kLinks - 1)] = {*rule};
  // Stops at i = 99998, whose rule names L99999; that entry was stored just above and closes the
  // ring back to L0.
  for (int i = 0; i + 1 < kLinks; ++i) {
    auto r = rules::ParseRule("SUB-RULE", "(NETWORK,TCP)", "L" + std::to_string(i + 1), {}, table);
    ASSERT_TRUE(r);
    (*table)["L" + std::to_string(i)] = {*r};
  }
  auto r = verifySubRuleCircularReferences("L0", *table, {});
  ASSERT_FALSE(r);
  // The full path holds 100001 names, so only its two ends are compared.
  EXPECT_TRUE(r.error().Message().starts_with("sub-rule error: circular references [L0->L1->"));
  EXPECT_TRUE(r.error().Message().ends_with("->L99999->L0]"));
}

// Calls the verifier directly, because parseSubRules reports an unknown target earlier and with a
// different message. In "sub-rule[0:A]" the rule's index comes first, then the name of its list.
TEST(SubRulesTest, VerifyNamesATargetThatIsNoSet) {
  auto table = std::make_shared<SubRuleTable>();
  auto rule = rules::ParseRule("SUB-RULE", "(NETWORK,TCP)", "Z", {}, table);
  ASSERT_TRUE(rule) << rule.error().Message();
  (*table)["A"] = {*rule};
  auto r = verifySubRuleCircularReferences("A", *table, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sub-rule[0:A] error: [Z] not found");
}

}  // namespace
}  // namespace veyra::config
