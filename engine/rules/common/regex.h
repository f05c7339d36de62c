// A compiled backtracking expression (Perl syntax, look-around, back-references). Rules search
// case-insensitively; `CompileCaseSensitive` gives the default options for name filters.
// Compiled once; shared by every connection task without locks.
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
  // The same without case folding.
  static Result<Regex> CompileCaseSensitive(std::string_view pattern);
  // An anchored, case-insensitive whole-text comparison with `text` taken literally.
  static Result<Regex> CompileLiteralFold(std::string_view text);

  // True when the expression matches somewhere in `subject`. Matching is bounded: a pattern that
  // would backtrack without end, or any other engine error, counts as no match.
  bool Search(std::string_view subject) const;
  // `subject` with every match replaced by `replacement`, where "$1" or "${name}" stand for the
  // match's groups and "$$" for a dollar sign; an unknown group or a matching limit is an error.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view replacement) const;
  const std::string& Pattern() const { return pattern_; }
  bool Valid() const { return code_ != nullptr; }

 private:
  struct Code;
  static Result<Regex> Build(std::string_view pattern, unsigned extraOptions, bool fold = true);
  std::shared_ptr<const Code> code_;
  std::string pattern_;
};

}  // namespace veyra::rules::common
