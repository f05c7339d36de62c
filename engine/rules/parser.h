// The one place that knows the rule names of the configuration language.
#pragma once

#include "engine/rules/common/base.h"

namespace veyra::rules {

// Builds the rule `tp` (exact upper-case name) from its payload, target and parameters; only
// the address and set kinds look at the flags "src" and "no-resolve". Stateless; has the shape
// of common::ParseRuleFunc and is what logic rules parse their members with.
Result<common::RulePtr> ParseRule(std::string_view tp, std::string_view payload,
                                  std::string_view target, const std::vector<std::string>& params,
                                  const common::SubRuleTablePtr& subRules);

}  // namespace veyra::rules
