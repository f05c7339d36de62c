// A compiled backtracking expression (Perl syntax, look-around, back-references) that searches
// case-insensitively. Compiled once; shared by every connection task without locks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::rules::common {

class Regex {
 public:
  // The engine's compile error text when `pattern` does not compile.
  static Result<Regex> Compile(std::string_view pattern);
  // An anchored, case-insensitive whole-text comparison with `text` taken literally.
  static Result<Regex> CompileLiteralFold(std::string_view text);

  // True when the expression matches somewhere in `subject`. Matching is bounded: a pattern that
  // would backtrack without end, or any other engine error, counts as no match.
  bool Search(std::string_view subject) const;
  const std::string& Pattern() const { return pattern_; }
  bool Valid() const { return code_ != nullptr; }

 private:
  struct Code;
  static Result<Regex> Build(std::string_view pattern, unsigned extraOptions);
  std::shared_ptr<const Code> code_;
  std::string pattern_;
};

}  // namespace veyra::rules::common
