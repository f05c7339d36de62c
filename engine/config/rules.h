// The rule side of a profile: the rule providers of "rule-providers", the named lists of
// "sub-rules" and the main list "rules", with the checks that every name a line gives exists.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/config/raw_config.h"
#include "engine/rules/common/base.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::config {

using ProxyTable = tunnel::ProxyTable;
using RuleProviderTable = tunnel::RuleProviderTable;
using RuleList = tunnel::RuleList;
using rules::common::SubRuleTable;
using rules::common::SubRuleTablePtr;

// Points the rule-provider package at the routing core first, then builds each provider with
// ParseRule for its classical lines; the provider parser's error unchanged.
Result<RuleProviderTable> parseRuleProviders(const RawConfig& cfg);

// Every list parsed against the table being built, so lists may name each other in any order;
// then no list may reach itself through SUB-RULE targets. SUB-RULE rules hold the table only
// weakly: the caller keeps the returned pointer as long as it keeps the rules.
Result<std::shared_ptr<SubRuleTable>> parseSubRules(const RawConfig& cfg, const ProxyTable& proxies,
                                                    const RuleProviderTable& ruleProviders);

// The lines of one list in order; `format` names the list in the errors ("rules",
// "sub-rules[name]").
Result<RuleList> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                            const RuleProviderTable& ruleProviders, const SubRuleTablePtr& subRules,
                            std::string_view format);

// "sub-rule error: circular references [A->B->A]" when set `name` reaches a set already on
// `path` through the SUB-RULE rules of its own list.
Result<> verifySubRuleCircularReferences(const std::string& name, const SubRuleTable& subRules,
                                         std::vector<std::string> path);

// One line split into its parts as parseRules reads it, before any name is checked.
struct RuleLine {
  std::string Type;     // upper case
  std::string Payload;  // "" for two-field lines
  std::string Target;
  std::vector<std::string> Params;
};
// "format invalid" for a line without a target.
Result<RuleLine> SplitRuleLine(std::string_view line);

}  // namespace veyra::config
