// Rules on the local process that opened the connection (filled by the process lookup).
#pragma once

#include <optional>

#include "engine/rules/common/base.h"
#include "engine/rules/common/regex.h"

namespace veyra::rules::common {

// Name or path; an equality under case folding, or an expression search ignoring case.
class Process final : public Base {
 public:
  Process(std::string process, std::string adapter, bool nameOnly, std::optional<Regex> regexp,
          Regex folded);
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return process_; }
  constant::RuleType RuleType() const override;
  bool ShouldFindProcess() const override { return true; }

 private:
  std::string process_;
  bool nameOnly_;
  bool ascii_;
  std::optional<Regex> regexp_;
  Regex folded_;  // the payload as an anchored literal, for non-ASCII comparisons
};

// With `isRegex` the payload is an expression and its compile error is returned.
Result<std::shared_ptr<Process>> NewProcess(std::string_view process, std::string_view adapter,
                                            bool nameOnly, bool isRegex);

}  // namespace veyra::rules::common
