/*
 * Parses and evaluates rules composed of other rules: AND, OR, NOT and sub-rules. A payload is
 * scanned for bracket pairs, the outermost members are cut out, and each is handed to the caller's
 * parse function, which receives nested logic with its text intact. The resulting object evaluates
 * its members in order. A sub-rule uses its one member as a condition, then walks a named set in a
 * shared table that it does not keep alive. What members need is cached at construction, but what
 * a set needs is looked up on each call.
 */
#include "engine/rules/logic/logic.h"

#include <algorithm>
#include <cstddef>

#include "engine/common/errors/gofmt.h"

namespace veyra::rules::logic {

namespace {

// A "(" with a ")" after it on the same line.
bool HasBracketPair(std::string_view payload) {
  std::size_t lineStart = 0;
  // The `<=` lets an empty payload, or the empty line after a final newline, go through the loop
  // once; substr accepts a start equal to the size.
  while (lineStart <= payload.size()) {
    auto nl = payload.find('\n', lineStart);
    auto line =
        payload.substr(lineStart, nl == std::string_view::npos ? payload.npos : nl - lineStart);
    auto open = line.find('(');
    if (open != std::string_view::npos && line.find(')', open + 1) != std::string_view::npos)
      return true;
    if (nl == std::string_view::npos) break;
    lineStart = nl + 1;
  }
  return false;
}

// Empty pieces are kept and the result has at least one element, even for empty text, which is why
// ParseMember may read items[0] unchecked.
std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto p = s.find(',', start);
    out.push_back(s.substr(start, p == std::string_view::npos ? s.npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

Result<RulePtr> ParseMember(std::string_view text, const ParseRuleFunc& parse) {
  auto comma = text.find(',');
  if (comma == std::string_view::npos) return Unexpected(Errorf("[%s] format is error", text));
  std::string_view tp = text.substr(0, comma);
  std::string_view rest = text.substr(comma + 1);
  // The remainder is passed on unsplit because its commas belong to the nested members:
  // "AND,((A,1),(B,2))" passes "((A,1),(B,2))".
  if (tp == "AND" || tp == "OR" || tp == "NOT") return parse(tp, rest, "", {}, nullptr);
  if (tp == "MATCH" || tp == "SUB-RULE")
    return Unexpected(Errorf("unsupported rule type [%s] on logic rule", tp));
  auto items = SplitComma(rest);
  // Pieces after the first become parameters: "T,x,y" gives type T, payload x and parameters {y}.
  // They are copied into strings, since the pieces are views into the text.
  std::vector<std::string> params(items.begin() + 1, items.end());
  return parse(tp, items[0], "", params, nullptr);
}

// Selects the outermost members. In "((A,1),(B,2))" the pairs are 0-12, 1-5 and 7-11; the first
// spans the whole text and is skipped, leaving "A,1" and "B,2" to be parsed.
Result<std::vector<RulePtr>> ParsePayload(std::string_view payload, const ParseRuleFunc& parse) {
  if (!HasBracketPair(payload)) return Unexpected("payload format error");
  auto ranges = FindRanges(payload);
  if (!ranges) return Unexpected(ranges.error());
  std::vector<Range> chosen;
  for (const auto& r : *ranges) {
    if (r.start == 0 && r.end == payload.size() - 1) continue;
    // Pairs nest properly and come in opening order, so a pair inside any chosen pair is inside
    // the last one chosen.
    bool inside = !chosen.empty() && r.start > chosen.back().start && r.end < chosen.back().end;
    // Pairs inside a chosen member are left out here; they are still part of its text, and so
    // reach the parser with it.
    if (!inside) chosen.push_back(r);
  }
  std::vector<RulePtr> rules;
  for (const auto& r : chosen) {
    auto rule = ParseMember(payload.substr(r.start + 1, r.end - r.start - 1), parse);
    if (!rule) return Unexpected(rule.error());
    rules.push_back(std::move(*rule));
  }
  return rules;
}

Result<std::shared_ptr<Logic>> Build(std::string_view payload, std::string_view adapter,
                                     constant::RuleType type, const ParseRuleFunc& parse) {
  auto rules = ParsePayload(payload, parse);
  if (!rules) return Unexpected(rules.error());
  // Match reads just the first member of a NOT, so any other count is refused here.
  if (type == constant::RuleType::NOT && rules->size() != 1)
    return Unexpected("not rule must contain one rule");
  return std::make_shared<Logic>(std::string(payload), std::string(adapter), type,
                                 std::move(*rules), nullptr);
}

}  // namespace

// Members are parsed recursively, one level per bracket pair; the cap keeps a hostile rule-set
// line from exhausting the stack. Real rules nest a handful of levels.
constexpr std::size_t kMaxDepth = 64;

// Every bracket counts, with no quoting or escaping, so brackets inside a member's own payload
// must balance too.
Result<std::vector<Range>> FindRanges(std::string_view payload) {
  struct Open {
    std::size_t pos;
    int index;
  };
  std::vector<Open> stack;
  std::vector<Range> out;
  int next = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '(') {
      // Tested before the push, so 64 open brackets are accepted and the 65th is refused.
      if (stack.size() == kMaxDepth) return Unexpected("format error: brackets nested too deep");
      stack.push_back({i, next++});
    } else if (payload[i] == ')') {
      if (stack.empty()) return Unexpected("missing '('");
      out.push_back({stack.back().pos, i, stack.back().index});
      stack.pop_back();
    }
  }
  if (!stack.empty()) return Unexpected("format error is missing )");
  // Pairs are recorded as they close, inner before outer: "((A,1),(B,2))" yields indexes 1, 2, 0.
  // ParsePayload depends on opening order for its containment test, so the sort is required.
  std::sort(out.begin(), out.end(),
            [](const Range& a, const Range& b) { return a.index < b.index; });
  return out;
}

Logic::Logic(std::string payload, std::string adapter, constant::RuleType ruleType,
             std::vector<RulePtr> rules, SubRuleTablePtr subRules)
    : Base(std::move(adapter)),
      payload_(std::move(payload)),
      ruleType_(ruleType),
      rules_(std::move(rules)),
      subRules_(std::move(subRules)) {
  // Members never change after construction, so their answers are fixed now.
  for (const auto& r : rules_) {
    // One member with a need is enough for the whole rule to have it. The rules of a sub-rule's
    // set are not counted here; SetNeeds asks them later.
    needIP_ = needIP_ || r->ShouldResolveIP();
    needProcess_ = needProcess_ || r->ShouldFindProcess();
    auto names = r->ProviderNames();
    providers_.insert(providers_.end(), names.begin(), names.end());
  }
}

// AND stops at the first member that fails and OR at the first that matches, so later members may
// not run at all.
std::pair<bool, std::string> Logic::Match(constant::Metadata& m) const {
  switch (ruleType_) {
    case constant::RuleType::AND:
      for (const auto& r : rules_)
        if (!r->Match(m).first) return Hit(false);
      return Hit(true);
    case constant::RuleType::OR:
      for (const auto& r : rules_)
        if (r->Match(m).first) return Hit(true);
      return Hit(false);
    case constant::RuleType::NOT:
      return Hit(!rules_.empty() && !rules_[0]->Match(m).first);
    case constant::RuleType::SubRules: {
      if (rules_.empty() || !rules_[0]->Match(m).first) return {};
      // Locking keeps the table alive for the length of the walk. If its owner has already
      // released it, the rule simply does not match.
      auto table = subRules_.lock();
      if (!table) return {};
      // For a sub-rule, adapter_ is the name of the set to walk. The result returned is that of
      // the rule matched inside the set, not one built from this name.
      return MatchSubRules(m, *table, adapter_);
    }
    default:
      return {};
  }
}

std::pair<bool, std::string> Logic::MatchSubRules(constant::Metadata& m,
                                                  const common::SubRuleTable& table,
                                                  const std::string& name) const {
  auto it = table.find(name);
  // A name absent from the table counts as no match, not as an error.
  if (it == table.end()) return {};
  for (const auto& r : it->second) {
    // A nested SUB-RULE matches when its condition does and its own set then has a match; the
    // walk goes on in this table, once, instead of letting the nested rule walk and walking again.
    if (auto* sub = dynamic_cast<const Logic*>(r.get());
        sub != nullptr && sub->ruleType_ == constant::RuleType::SubRules) {
      if (sub->rules_.empty() || !sub->rules_[0]->Match(m).first) continue;
      // The nested rule supplies the set name, but the lookup uses the table passed in, not the
      // nested rule's own pointer. If that set has no match, the walk continues with the next rule
      // here.
      auto res = MatchSubRules(m, table, sub->adapter_);
      if (res.first) return res;
      continue;
    }
    auto res = r->Match(m);
    if (res.first) return res;
  }
  return {};
}

// Asks each rule of the named set the question given as a member pointer; the call is still
// virtual, so overrides answer. Other rule types, a released table or an unknown set all give
// false.
bool Logic::SetNeeds(bool (constant::Rule::*need)() const) const {
  if (ruleType_ != constant::RuleType::SubRules) return false;
  auto table = subRules_.lock();
  if (!table) return false;
  auto it = table->find(adapter_);
  if (it == table->end()) return false;
  for (const auto& r : it->second)
    if (((*r).*need)()) return true;
  return false;
}

bool Logic::ShouldResolveIP() const {
  // The condition and the set are both considered: a set holding an address rule can need
  // resolution even when the condition does not.
  return SetNeeds(&constant::Rule::ShouldResolveIP) || needIP_;
}

bool Logic::ShouldFindProcess() const {
  return SetNeeds(&constant::Rule::ShouldFindProcess) || needProcess_;
}

std::string Logic::Payload() const {
  // The text is composed on the first call and replaces the stored payload; the once guard keeps
  // concurrent callers from writing it together. Nested logic members compose theirs through their
  // own guard.
  payloadOnce_.Do([this] {
    auto member = [](const RulePtr& r) {
      return Sprintf("(%s,%s)", constant::ToString(r->RuleType()), r->Payload());
    };
    switch (ruleType_) {
      case constant::RuleType::AND:
      case constant::RuleType::OR: {
        std::string sep = ruleType_ == constant::RuleType::AND ? " && " : " || ";
        std::string out = "(";
        for (std::size_t i = 0; i < rules_.size(); ++i) {
          if (i > 0) out += sep;
          out += member(rules_[i]);
        }
        // Two members give "((T,x) && (U,y))", with each type name and payload supplied by the
        // member itself.
        payload_ = out + ")";
        break;
      }
      case constant::RuleType::NOT:
        // A NOT renders as "(!(T,x))".
        if (!rules_.empty()) payload_ = "(!" + member(rules_[0]) + ")";
        break;
      // Sub-rules keep the payload text they were constructed with.
      default:
        break;
    }
  });
  return payload_;
}

Result<std::shared_ptr<Logic>> NewAND(std::string_view payload, std::string_view adapter,
                                      const ParseRuleFunc& parse) {
  return Build(payload, adapter, constant::RuleType::AND, parse);
}

Result<std::shared_ptr<Logic>> NewOR(std::string_view payload, std::string_view adapter,
                                     const ParseRuleFunc& parse) {
  return Build(payload, adapter, constant::RuleType::OR, parse);
}

Result<std::shared_ptr<Logic>> NewNOT(std::string_view payload, std::string_view adapter,
                                      const ParseRuleFunc& parse) {
  return Build(payload, adapter, constant::RuleType::NOT, parse);
}

// Here `adapter` names a set, and it is not looked up in the table at this point, so an unknown
// name shows up later as a rule that does not match.
Result<std::shared_ptr<Logic>> NewSubRule(std::string_view payload, std::string_view adapter,
                                          SubRuleTablePtr subRules, const ParseRuleFunc& parse) {
  // ParsePayload skips a pair that spans the whole text, so "(T,x)" alone would yield no member.
  // Wrapped as "((T,x))", the added pair is skipped and the condition remains.
  std::string wrapped = "(" + std::string(payload) + ")";
  auto rules = ParsePayload(wrapped, parse);
  if (!rules) return Unexpected(rules.error());
  if (rules->size() != 1) return Unexpected("Sub-Rule rule must contain one rule");
  // The payload is stored without the added brackets.
  return std::make_shared<Logic>(std::string(payload), std::string(adapter),
                                 constant::RuleType::SubRules, std::move(*rules),
                                 std::move(subRules));
}

}  // namespace veyra::rules::logic
