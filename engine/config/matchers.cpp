/*
 * Turns mixed lists of configuration items into matchers. Geo codes and rule-set names become one
 * matcher each, while plain items are gathered into a single set or trie whose matcher is appended
 * last. The first item that fails ends the parse with its error, so no partial list is returned. A
 * rule-set name is checked against the provider table during parsing, but the matcher is then
 * built from the name and not from the provider found.
 */
#include "engine/config/matchers.h"

#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/strings.h"
#include "engine/config/geo.h"
#include "engine/log/log.h"
#include "engine/rules/provider/provider.h"

namespace veyra::config {

namespace {

using constant::provider::RuleBehavior;

// Forwards each query to the rule set and keeps no answer of its own.
class RuleSetDomainMatcher final : public constant::DomainMatcher {
 public:
  explicit RuleSetDomainMatcher(std::shared_ptr<rules::provider::RuleSet> r) : r_(std::move(r)) {}
  bool MatchDomain(std::string_view domain) const override { return r_->MatchDomain(domain); }

 private:
  std::shared_ptr<rules::provider::RuleSet> r_;
};

class RuleSetIpMatcher final : public constant::IpMatcher {
 public:
  explicit RuleSetIpMatcher(std::shared_ptr<rules::provider::RuleSet> r) : r_(std::move(r)) {}
  bool MatchIp(const netip::Addr& ip) const override { return r_->MatchIp(ip); }

 private:
  std::shared_ptr<rules::provider::RuleSet> r_;
};

// Inverts a country matcher, after sorting out the addresses for which being outside the country
// means nothing. The country matcher is dereferenced on use, so it must not be null.
class FallbackGeoIPFilter final : public constant::IpMatcher {
 public:
  explicit FallbackGeoIPFilter(IpMatcherPtr country) : country_(std::move(country)) {}
  bool MatchIp(const netip::Addr& ip) const override {
    // An IPv4-mapped IPv6 address is tested in its IPv4 form; otherwise a mapped private address
    // could miss the local checks below and be reported as foreign.
    netip::Addr a = ip.Unmap();
    if (!a.IsValid() || a.IsPrivate() || a.IsLoopback() || a.IsMulticast() ||
        a.IsLinkLocalUnicast() || a.IsUnspecified())
      return false;
    return !country_->MatchIp(a);
  }

 private:
  IpMatcherPtr country_;
};

// The codes or names of "prefix:a,b": the text between the first and the second ":", split at
// commas, as written.
std::vector<std::string> SubKeys(std::string_view item) {
  // Index 1 exists because both callers first find a prefix ending in ":" in the item.
  // "geoip:cn,jp" splits into "geoip" and "cn,jp", which gives "cn" and "jp".
  auto parts = utils::Split(item, ":");
  std::vector<std::string> out;
  for (auto p : utils::Split(parts[1], ",")) out.emplace_back(p);
  return out;
}

// The provider named, checked against the kind the caller needs.
Result<constant::provider::RuleProviderPtr> FindRuleSet(const std::string& provider,
                                                        const tunnel::RuleProviderTable& providers,
                                                        RuleBehavior refused,
                                                        std::string_view expected,
                                                        std::string_view kindWord) {
  auto it = providers.find(provider);
  if (it == providers.end()) return Unexpected(Errorf("not found rule-set: %s", provider));
  RuleBehavior b = it->second->Behavior();
  // One behaviour is refused rather than one required, which lets classical providers through to
  // the warning below.
  if (b == refused)
    return Unexpected(Errorf("rule provider type error, except %s,actual %s", expected,
                             constant::provider::ToString(b)));
  if (b == RuleBehavior::Classical)
    log::Warnln("%s provider is %s, only matching it contain %s rule", provider,
                constant::provider::ToString(b), kindWord);
  return it->second;
}

}  // namespace

Result<IpMatcherPtr> parseIPRuleSet(const std::string& provider, std::string_view name,
                                    const tunnel::RuleProviderTable& providers) {
  // Domain is the refused kind here: an ipcidr provider passes silently, a classical one with a
  // warning.
  auto p = FindRuleSet(provider, providers, RuleBehavior::Domain, "ipcidr", "ip");
  if (!p) return Unexpected(p.error());
  return std::make_shared<RuleSetIpMatcher>(
      rules::provider::NewRuleSet(provider, name, false, true));
}

Result<DomainMatcherPtr> parseDomainRuleSet(const std::string& provider, std::string_view name,
                                            const tunnel::RuleProviderTable& providers) {
  auto p = FindRuleSet(provider, providers, RuleBehavior::IPCIDR, "domain", "domain");
  if (!p) return Unexpected(p.error());
  return std::make_shared<RuleSetDomainMatcher>(
      rules::provider::NewRuleSet(provider, name, false, true));
}

Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& items,
                                              std::shared_ptr<component::cidr::IpCidrSet> set,
                                              std::string_view name,
                                              const tunnel::RuleProviderTable& providers) {
  std::vector<IpMatcherPtr> out;
  for (const auto& item : items) {
    // The lowered copy serves just to recognise the prefix. SubKeys gets the item as written, so
    // "GEOIP:CN" is recognised and still yields "CN".
    std::string lower = utils::ToLower(item);
    if (lower.find("geoip:") != std::string::npos) {
      for (const auto& code : SubKeys(item)) {
        auto m = NewGeoIPMatcher(code, name, false, false);
        if (!m) return Unexpected(m.error());
        out.push_back(std::move(*m));
      }
    } else if (lower.find("rule-set:") != std::string::npos) {
      for (const auto& provider : SubKeys(item)) {
        auto m = parseIPRuleSet(provider, name, providers);
        if (!m) return Unexpected(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      // Made on the first plain prefix, so a list of nothing but geo and rule-set items, with no
      // set passed in, adds no set matcher.
      if (!set) set = std::make_shared<component::cidr::IpCidrSet>();
      if (auto r = set->AddIpCidrForString(item); !r) return Unexpected(r.error());
    }
  }
  // A set passed in may already hold prefixes and then yields a matcher even if no item added one.
  // Merge comes after the last insertion and before the set is handed out.
  if (set && !set->IsEmpty()) {
    if (auto r = set->Merge(); !r) return Unexpected(r.error());
    out.push_back(std::move(set));
  }
  return out;
}

Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& items,
                                                  DomainSetTrie* trie, std::string_view name,
                                                  const tunnel::RuleProviderTable& providers) {
  std::vector<DomainMatcherPtr> out;
  // Serves as a builder for this call alone. What leaves the function is the set made from it,
  // which therefore must not refer back to it.
  DomainSetTrie own;
  for (const auto& item : items) {
    std::string lower = utils::ToLower(item);
    if (lower.find("geosite:") != std::string::npos) {
      for (const auto& code : SubKeys(item)) {
        auto m = NewGeoSiteMatcher(code, name);
        if (!m) return Unexpected(m.error());
        out.push_back(std::move(*m));
      }
    } else if (lower.find("rule-set:") != std::string::npos) {
      for (const auto& provider : SubKeys(item)) {
        auto m = parseDomainRuleSet(provider, name, providers);
        if (!m) return Unexpected(m.error());
        out.push_back(std::move(*m));
      }
    } else {
      if (!trie) trie = &own;
      // The value is an empty monostate, as only the presence of a pattern matters.
      if (auto r = trie->Insert(item, {}); !r) return Unexpected(r.error());
    }
  }
  // The pointer is still null when no trie was passed and no plain pattern came up. A caller's
  // trie that already holds patterns yields a set as well.
  if (trie && !trie->IsEmpty())
    if (auto set = trie->NewDomainSet()) out.push_back(std::move(set));
  return out;
}

IpMatcherPtr NewFallbackGeoIPFilter(IpMatcherPtr country) {
  return std::make_shared<FallbackGeoIPFilter>(std::move(country));
}

}  // namespace veyra::config
