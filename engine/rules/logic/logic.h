// Rules over other rules: AND, OR and NOT of a bracketed member list, and SUB-RULE, which tests
// one condition and then hands the connection to a named sub-rule set.
#pragma once

#include <string>
#include <vector>

#include "engine/common/once/once.h"
#include "engine/rules/common/base.h"

namespace veyra::rules::logic {

using common::ParseRuleFunc;
using common::RulePtr;
using common::SubRuleTablePtr;

// A bracket pair of a payload: byte positions of "(" and ")", numbered by opening order.
struct Range {
  std::size_t start = 0;
  std::size_t end = 0;
  int index = 0;
};

class Logic final : public common::Base {
 public:
  Logic(std::string payload, std::string adapter, constant::RuleType ruleType,
        std::vector<RulePtr> rules, SubRuleTablePtr subRules);

  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  // The display form, built at the first call: "((Domain,a.example) && (Network,udp))".
  std::string Payload() const override;
  constant::RuleType RuleType() const override { return ruleType_; }
  bool ShouldResolveIP() const override;
  bool ShouldFindProcess() const override;
  std::vector<std::string> ProviderNames() const override { return providers_; }

 private:
  // The sub-rule walk: the first matching rule of set `name` decides; a SUB-RULE found there
  // continues with its own set.
  std::pair<bool, std::string> MatchSubRules(constant::Metadata& m, const common::SubRuleTable& t,
                                             const std::string& name) const;
  // Whether a rule of the walked set asks for `need`; read at call time, as the set may be
  // filled after this rule was built.
  bool SetNeeds(bool (constant::Rule::*need)() const) const;

  mutable std::string payload_;
  mutable once::Once payloadOnce_;
  constant::RuleType ruleType_;
  std::vector<RulePtr> rules_;
  std::weak_ptr<const common::SubRuleTable> subRules_;
  bool needIP_ = false;
  bool needProcess_ = false;
  std::vector<std::string> providers_;
};

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      const ParseRuleFunc& parse);
Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     const ParseRuleFunc& parse);
// Exactly one member.
Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      const ParseRuleFunc& parse);
// `payload` is the bracketed condition, e.g. "(NETWORK,UDP)"; `adapter` names the set to walk.
// The rule keeps only a weak reference to `subRules` (the table's own SUB-RULEs would otherwise
// keep it alive forever): whoever holds the rule lists holds the table too.
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          SubRuleTablePtr subRules, const ParseRuleFunc& parse);

// The bracket pairs of `payload` in opening order; unbalanced brackets are an error.
Result<std::vector<Range>> FindRanges(std::string_view payload);

}  // namespace veyra::rules::logic
