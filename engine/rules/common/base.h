// What every rule kind shares: default answers of the Rule interface, the parser's function type
// and the sub-rule table handed to logic rules.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/constant/rule.h"

namespace veyra::rules::common {

using RulePtr = std::shared_ptr<constant::Rule>;
// Sub-rule set name to its ordered rules.
using SubRuleTable = std::unordered_map<std::string, std::vector<RulePtr>>;
using SubRuleTablePtr = std::shared_ptr<const SubRuleTable>;

// (type name, payload, target, parameters, sub-rule table or null) to a rule or an error.
using ParseRuleFunc = std::function<Result<RulePtr>(
    std::string_view tp, std::string_view payload, std::string_view target,
    const std::vector<std::string>& params, const SubRuleTablePtr& subRules)>;

// Defaults: resolves nothing, needs no process, names no provider.
class Base : public constant::Rule {
 public:
  explicit Base(std::string adapter) : adapter_(std::move(adapter)) {}
  const std::string& Adapter() const override { return adapter_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  bool ShouldFindProcess() const override { return false; }
  bool ShouldResolveIP() const override { return false; }

 protected:
  // The target is copied only on a hit; misses are the common case.
  std::pair<bool, std::string> Hit(bool hit) const {
    return hit ? std::pair<bool, std::string>{true, adapter_} : std::pair<bool, std::string>{};
  }

  std::string adapter_;
};

// The catch-all rule. (Named MatchRule: a C++ class cannot have a method named after itself.)
class MatchRule final : public Base {
 public:
  using Base::Base;
  std::pair<bool, std::string> Match(constant::Metadata&) const override { return Hit(true); }
  std::string Payload() const override { return {}; }
  constant::RuleType RuleType() const override { return constant::RuleType::MATCH; }
};

}  // namespace veyra::rules::common
