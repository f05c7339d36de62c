// Mixed lists of patterns, "geosite:", "geoip:" and "rule-set:" items turned into matchers, as
// the DNS section (fake-IP filter) and the sniffer's lists use them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/component/cidr/ipcidr_set.h"
#include "engine/component/trie/domain_trie.h"
#include "engine/constant/rule.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::config {

using DomainMatcherPtr = std::shared_ptr<const constant::DomainMatcher>;
using IpMatcherPtr = std::shared_ptr<const constant::IpMatcher>;
using DomainSetTrie = component::trie::DomainTrie<std::monostate>;
using RuleProviderTable = tunnel::RuleProviderTable;

// "geoip:a,b" gives a country matcher per code (resolving, not source-side), "rule-set:a,b" one
// rule-set matcher per name; every other item is a prefix added to `set` (made when null),
// whose merged form comes last. `name` labels the geo and rule-set matchers.
Result<std::vector<IpMatcherPtr>> parseIPCIDR(const std::vector<std::string>& items,
                                              std::shared_ptr<component::cidr::IpCidrSet> set,
                                              std::string_view name,
                                              const tunnel::RuleProviderTable& providers);

// The same with "geosite:" items and domain patterns inserted into `trie` (a fresh one when
// null); a trie holding any pattern comes last, as a read-only set.
Result<std::vector<DomainMatcherPtr>> parseDomain(const std::vector<std::string>& items,
                                                  DomainSetTrie* trie, std::string_view name,
                                                  const tunnel::RuleProviderTable& providers);

// Matchers against the rule provider of that name at match time; "not found rule-set: %s", and
// a type error for a provider of the other kind (classical ones are taken with a warning).
Result<IpMatcherPtr> parseIPRuleSet(const std::string& provider, std::string_view name,
                                    const tunnel::RuleProviderTable& providers);
Result<DomainMatcherPtr> parseDomainRuleSet(const std::string& provider, std::string_view name,
                                            const tunnel::RuleProviderTable& providers);

// The fallback filter's form of a country matcher: true for a valid address that is neither
// local (private, loopback, multicast, link-local, unspecified) nor in the country.
IpMatcherPtr NewFallbackGeoIPFilter(IpMatcherPtr country);

}  // namespace veyra::config
