/*
 * Builds and queries the contents of a rule set in three forms: a domain set, an address-range set
 * and a list of parsed rules. Text goes through Reset, Insert per line and FinishInsert, while the
 * domain and address forms can also load a finished structure through FromQrb. New domain rules
 * gather in a trie and match nothing until FinishInsert turns it into the set that Match reads.
 * Refused lines are logged and left out of the count.
 */
#include "engine/rules/provider/strategy.h"

#include <algorithm>
#include <limits>

#include "engine/common/errors/gofmt.h"
#include "engine/log/log.h"

namespace veyra::rules::provider {

namespace {

// Saturates instead of wrapping: with a 32-bit int, a count of 3,000,000,000 reads as
// 2,147,483,647.
int Clamp(std::int64_t n) {
  return static_cast<int>(std::clamp<std::int64_t>(n, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

}  // namespace

Result<> Strategy::FromQrb(std::span<const std::uint8_t>, std::int64_t) {
  return Unexpected("invalid format");
}

// Domain

int DomainStrategy::Count() const { return Clamp(count_); }

// With the set dropped, Match returns false until FinishInsert or FromQrb supplies a new one.
void DomainStrategy::Reset() {
  trie_.emplace();
  set_.reset();
  count_ = 0;
}

void DomainStrategy::Insert(std::string_view rule) {
  if (!trie_) trie_.emplace();
  if (rule.find('/') != std::string_view::npos || !trie_->Insert(rule, std::monostate{})) {
    log::Warnln("invalid domain:[%s]", rule);
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() {
  // Without a trie, as after FromQrb, the current set is kept.
  if (trie_) set_ = trie_->NewDomainSet();
  trie_.reset();
}

Result<> DomainStrategy::FromQrb(std::span<const std::uint8_t> body, std::int64_t count) {
  trie_.reset();
  auto set = component::trie::ReadDomainSetBin(body);
  if (!set) {
    set_.reset();
    return Unexpected(set.error());
  }
  set_ = std::move(*set);
  count_ = count;
  return {};
}

// Address ranges

int IpcidrStrategy::Count() const { return Clamp(count_); }

void IpcidrStrategy::Reset() {
  set_ = std::make_shared<component::cidr::IpCidrSet>();
  count_ = 0;
  shouldResolveIP_ = false;
}

void IpcidrStrategy::Insert(std::string_view rule) {
  if (!set_) set_ = std::make_shared<component::cidr::IpCidrSet>();
  if (!set_->AddIpCidrForString(rule)) {
    log::Warnln("invalid Ipcidr:[%s]", rule);
    return;
  }
  // One accepted range is enough: Match compares the destination address, so a host name has to be
  // resolved first.
  shouldResolveIP_ = true;
  ++count_;
}

void IpcidrStrategy::FinishInsert() {
  if (set_) (void)set_->Merge();
}

Result<> IpcidrStrategy::FromQrb(std::span<const std::uint8_t> body, std::int64_t count) {
  auto set = component::cidr::ReadIpCidrSet(body);
  if (!set) {
    set_.reset();
    return Unexpected(set.error());
  }
  set_ = std::make_shared<component::cidr::IpCidrSet>(std::move(*set));
  count_ = count;
  // The ranges are not inspected here; the header's count alone decides whether addresses need
  // resolving.
  shouldResolveIP_ = count > 0;
  return {};
}

// Classical

ClassicalLine SplitClassical(std::string_view line) {
  std::vector<std::string_view> items;
  for (std::size_t start = 0;;) {
    std::size_t comma = line.find(',', start);
    // After the last comma, npos as the length takes the rest of the line, so an empty line still
    // gives one empty item.
    items.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  ClassicalLine out;
  if (items.size() == 1) {
    out.Payload = items[0];
    return out;
  }
  out.Type = items[0];
  static constexpr std::string_view kWhole[] = {
      "AND", "OR", "NOT", "SUB-RULE", "DOMAIN-REGEX", "PROCESS-NAME-REGEX", "PROCESS-PATH-REGEX"};
  // These payloads may hold commas themselves, so everything after the first comma is kept:
  // AND,((A,b),(C,d)) has the payload ((A,b),(C,d)). With only two items the ordinary path gives
  // the same result.
  if (items.size() >= 3 &&
      std::find(std::begin(kWhole), std::end(kWhole), items[0]) != std::end(kWhole)) {
    out.Payload = line.substr(items[0].size() + 1);
    return out;
  }
  out.Payload = items[1];
  for (std::size_t i = 2; i < items.size(); ++i) out.Params.emplace_back(items[i]);
  return out;
}

bool ClassicalStrategy::Match(constant::Metadata& m) const {
  for (const auto& r : rules_)
    if (r->Match(m).first) return true;
  return false;
}

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
  shouldResolveIP_ = false;
  shouldFindProcess_ = false;
}

void ClassicalStrategy::Insert(std::string_view line) {
  ClassicalLine l = SplitClassical(line);
  Result<common::RulePtr> r = [&]() -> Result<common::RulePtr> {
    if (l.Type == "RULE-SET" || l.Type == "SUB-RULE" || l.Type == "MATCH")
      return Unexpected(Errorf("unsupported rule type on classical rule-set: %s", l.Type));
    if (!parse_) return Unexpected(Errorf("unsupported rule type: %s", l.Type));
    return parse_(l.Type, l.Payload, "", l.Params, nullptr);
  }();
  if (!r) {
    log::Warnln("parse classical rule error: %s", r.error().Message());
    return;
  }
  // One rule that needs an address or a process sets the flag for the whole list. Both are read
  // before the rule is moved into rules_.
  shouldResolveIP_ = shouldResolveIP_ || (*r)->ShouldResolveIP();
  shouldFindProcess_ = shouldFindProcess_ || (*r)->ShouldFindProcess();
  rules_.push_back(std::move(*r));
  ++count_;
}

StrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse) {
  switch (behavior) {
    case RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::IPCIDR:
      return std::make_shared<IpcidrStrategy>();
    case RuleBehavior::Classical:
      break;
  }
  // Reached for Classical and for any value the switch does not list, so the result is never null.
  return std::make_shared<ClassicalStrategy>(parse);
}

}  // namespace veyra::rules::provider
