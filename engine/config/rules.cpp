/*
 * Turns the rule lines of a profile into rule objects and refuses lines that name something
 * unknown. Each line is split, its target is looked up, the rule is built by the rules parser, and
 * the providers it uses are checked; the first error ends the work. Proxies and rule providers
 * must exist before any list is parsed, and the sub-rule table before a list that refers to it.
 * Sub-rule lists share one table, which is searched for loops once all of them are filled.
 */
#include "engine/config/rules.h"

#include <set>

#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/strings.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/provider.h"

namespace veyra::config {

namespace {

// Kinds whose payload may itself hold commas: everything between the type and the target.
bool CommaTolerant(std::string_view tp) {
  // The comparison is exact because SplitRuleLine passes the type already in upper case. A kind
  // missing from this list would have its payload cut at the first comma.
  return tp == "NOT" || tp == "OR" || tp == "AND" || tp == "SUB-RULE" || tp == "DOMAIN-REGEX" ||
         tp == "PROCESS-NAME-REGEX" || tp == "PROCESS-PATH-REGEX";
}

// The walk of verifySubRuleCircularReferences, depth first with its own stack (a profile may
// chain any number of lists). `clean` holds the sets already walked without a loop, which no
// later path can find one through (a loop through them would have been found), so shared
// members are walked once instead of once per path.
Result<> VerifySubRules(const std::string& name, const SubRuleTable& subRules,
                        std::vector<std::string>& path, std::set<std::string>& clean) {
  // One list on the current path and the position reached in it. The pointer stays valid because
  // the table is not changed during the walk.
  struct Frame {
    std::string name;
    const std::vector<rules::common::RulePtr>* list;  // null for a name without a list
    std::size_t next = 0;
  };
  // Targets are checked against the table before they are pushed, so only the starting name can
  // give null here.
  auto listOf = [&](const std::string& n) {
    auto it = subRules.find(n);
    return it == subRules.end() ? nullptr : &it->second;
  };
  // Holds the same names as `path` for quick lookup, while `path` keeps their order for the error
  // text. Names handed in by the caller count as already visited.
  std::set<std::string> onPath(path.begin(), path.end());
  std::vector<Frame> frames;
  path.push_back(name);
  onPath.insert(name);
  frames.push_back({name, listOf(name)});
  while (!frames.empty()) {
    Frame& f = frames.back();
    // A finished list leaves the path and becomes clean. Its name is used before pop_back, since
    // `f` refers to the frame being removed.
    if (!f.list || f.next >= f.list->size()) {
      clean.insert(f.name);
      onPath.erase(f.name);
      path.pop_back();
      frames.pop_back();
      continue;
    }
    // Advanced before descending, so that the walk resumes at the following rule when this frame
    // is on top again.
    const std::size_t i = f.next++;
    const auto& rule = (*f.list)[i];
    if (rule->RuleType() != constant::RuleType::SubRules) continue;
    const std::string& target = rule->Adapter();
    if (!subRules.contains(target))
      return Unexpected(Errorf("sub-rule[%d:%s] error: [%s] not found", i, f.name, target));
    // With A naming B and B naming A, the path is A, B when A turns up again; appending it gives
    // "A->B->A".
    if (onPath.contains(target)) {
      path.push_back(target);
      return Unexpected(
          Errorf("sub-rule error: circular references [%s]", utils::Join(path, "->")));
    }
    if (clean.contains(target)) continue;
    path.push_back(target);
    onPath.insert(target);
    // The push may move the frames in memory, so `f` must not be used after it; the loop fetches
    // the top frame anew.
    frames.push_back({target, listOf(target)});
  }
  return {};
}

}  // namespace

Result<RuleLine> SplitRuleLine(std::string_view line) {
  std::vector<std::string> fields;
  for (auto f : utils::Split(line, ",")) fields.emplace_back(utils::TrimSpace(f));
  RuleLine out;
  // Only the type is folded to upper case; payload and target keep the case they were written in.
  out.Type = utils::ToUpper(fields[0]);
  // A comma-tolerant kind without a comma has no target either: refused like any other kind.
  if (fields.size() < 2) return Unexpected("format invalid");
  // The last field is the target and the rest is joined again: "DOMAIN-REGEX,a{1,3},P" splits into
  // four fields and yields the payload "a{1,3}" and the target "P". Spaces next to the commas are
  // lost, as the fields were trimmed before. These kinds get no Params.
  if (CommaTolerant(out.Type)) {
    out.Target = fields.back();
    std::vector<std::string> inner(fields.begin() + 1, fields.end() - 1);
    out.Payload = utils::Join(inner, ",");
    return out;
  }
  // Counted before the padding to four fields, which would otherwise hide a two-field line.
  // "DOMAIN,a.com,g" gives payload "a.com", target "g" and one empty parameter; "MATCH,DIRECT"
  // gives target "DIRECT" and two empty ones. MATCH has no payload, so its second field is the
  // target even when more follow.
  const std::size_t given = fields.size();
  if (fields.size() < 4) fields.resize(4);
  std::size_t leading = given >= 3 ? 3 : 2;
  if (out.Type == "MATCH") leading = 2;
  if (leading == 3) {
    out.Payload = fields[1];
    out.Target = fields[2];
  } else {
    out.Target = fields[1];
  }
  for (std::size_t i = leading; i < fields.size(); ++i)
    out.Params.emplace_back(utils::TrimSpace(fields[i]));
  return out;
}

Result<RuleList> parseRules(const std::vector<std::string>& lines, const ProxyTable& proxies,
                            const RuleProviderTable& ruleProviders, const SubRuleTablePtr& subRules,
                            std::string_view format) {
  RuleList out;
  out.reserve(lines.size());
  for (std::size_t k = 0; k < lines.size(); ++k) {
    const std::string& line = lines[k];
    auto parts = SplitRuleLine(line);
    if (!parts) return Unexpected(Errorf("%s[%d] [%s] error: format invalid", format, k, line));
    // Only a SUB-RULE line may name a list instead of a proxy, and a null table counts as having
    // no lists.
    if (!proxies.contains(parts->Target)) {
      if (parts->Type != "SUB-RULE")
        return Unexpected(
            Errorf("%s[%d] [%s] error: proxy [%s] not found", format, k, line, parts->Target));
      if (!subRules || !subRules->contains(parts->Target))
        return Unexpected(
            Errorf("%s[%d] [%s] error: sub-rule [%s] not found", format, k, line, parts->Target));
    }
    auto rule =
        rules::ParseRule(parts->Type, parts->Payload, parts->Target, parts->Params, subRules);
    if (!rule)
      return Unexpected(Errorf("%s[%d] [%s] error: %s", format, k, line, rule.error().Message()));
    // The provider names are asked of the built rule, so this check can only follow ParseRule.
    for (const auto& name : (*rule)->ProviderNames())
      if (!ruleProviders.contains(name))
        return Unexpected(
            Errorf("%s[%d] [%s] error: rule set [%s] not found", format, k, line, name));
    out.push_back(std::move(*rule));
  }
  return out;
}

Result<RuleProviderTable> parseRuleProviders(const RawConfig& cfg) {
  constant::provider::SetTunnel(tunnel::DefaultTunnel());
  RuleProviderTable out;
  for (const auto& [name, entry] : cfg.RuleProvider) {
    auto p = rules::provider::ParseRuleProvider(name, entry, rules::ParseRule);
    if (!p) return Unexpected(p.error());
    out[name] = std::move(*p);
  }
  return out;
}

Result<std::shared_ptr<SubRuleTable>> parseSubRules(const RawConfig& cfg, const ProxyTable& proxies,
                                                    const RuleProviderTable& ruleProviders) {
  auto table = std::make_shared<SubRuleTable>();
  // Enters every name with an empty list first. Otherwise a SUB-RULE line naming a list that is
  // parsed later would be refused as not found.
  for (const auto& [name, lines] : cfg.SubRules) (*table)[name];
  for (const auto& [name, lines] : cfg.SubRules) {
    if (name.empty()) return Unexpected("sub-rule name is empty");
    auto list = parseRules(lines, proxies, ruleProviders, table, Sprintf("sub-rules[%s]", name));
    if (!list) return Unexpected(list.error());
    (*table)[name] = std::move(*list);
  }
  // Shared by all starting points, so a list reached from several others is walked once. The
  // search waits until every list is filled, because a list that is still empty would hide its
  // links.
  std::set<std::string> clean;
  for (const auto& [name, lines] : cfg.SubRules) {
    std::vector<std::string> path;
    if (auto r = VerifySubRules(name, *table, path, clean); !r) return Unexpected(r.error());
  }
  return table;
}

Result<> verifySubRuleCircularReferences(const std::string& name, const SubRuleTable& subRules,
                                         std::vector<std::string> path) {
  // Starts with nothing known as clean, so every list reachable from `name` is walked. `path` is a
  // copy, and the names added to it do not reach the caller.
  std::set<std::string> clean;
  return VerifySubRules(name, subRules, path, clean);
}

}  // namespace veyra::config
