/*
 * Implements one matcher class per pattern type and lets New choose among them. Each matcher holds
 * its own pattern or compiled expression, so the caller's string may go away after New returns.
 * Expressions are compiled in New, which makes a bad one fail there and not during a match.
 */
#include "engine/component/geodata/strmatcher/matchers.h"

#include <re2/re2.h>

namespace veyra::component::geodata::strmatcher {

namespace {

class FullMatcher final : public Matcher {
 public:
  explicit FullMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override { return text == pattern_; }
  std::string String() const override { return "full:" + pattern_; }

 private:
  std::string pattern_;
};

class SubstrMatcher final : public Matcher {
 public:
  explicit SubstrMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override {
    // An empty keyword is found at offset 0 of every text and so matches them all.
    return text.find(pattern_) != std::string_view::npos;
  }
  std::string String() const override { return "keyword:" + pattern_; }

 private:
  std::string pattern_;
};

class DomainMatcher final : public Matcher {
 public:
  explicit DomainMatcher(std::string_view p) : pattern_(p) {}
  bool Match(std::string_view text) const override {
    if (!text.ends_with(pattern_)) return false;
    // Cannot wrap, as the text ends with the pattern. "a.example.com" leaves 13 - 11 = 2 and
    // text[1] is a dot, a match; "aexample.com" leaves 1 and text[0] is "a", no match.
    std::size_t rest = text.size() - pattern_.size();
    return rest == 0 || text[rest - 1] == '.';
  }
  std::string String() const override { return "domain:" + pattern_; }

 private:
  std::string pattern_;
};

class RegexMatcher final : public Matcher {
 public:
  explicit RegexMatcher(std::unique_ptr<RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view text) const override { return RE2::PartialMatch(text, *re_); }
  std::string String() const override { return "regexp:" + re_->pattern(); }

 private:
  std::unique_ptr<RE2> re_;
};

}  // namespace

Result<std::unique_ptr<Matcher>> New(Type type, std::string_view pattern) {
  switch (type) {
    case Type::Full:
      return std::make_unique<FullMatcher>(pattern);
    case Type::Substr:
      return std::make_unique<SubstrMatcher>(pattern);
    case Type::Domain:
      return std::make_unique<DomainMatcher>(pattern);
    case Type::Regex: {
      RE2::Options opts;
      // RE2 logs parse errors by default; here the error goes back to the caller instead.
      opts.set_log_errors(false);
      auto re = std::make_unique<RE2>(pattern, opts);
      if (!re->ok()) return Unexpected(re->error());
      return std::make_unique<RegexMatcher>(std::move(re));
    }
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return Unexpected("unknown matcher type");
}

}  // namespace veyra::component::geodata::strmatcher
