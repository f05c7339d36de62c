// The "hosts" map and the "dns" section of a profile: the hosts table, the nameserver address
// syntax, the per-domain policies, the default nameservers, the fake-IP pool and the fallback
// filter.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/component/fakeip/pool.h"
#include "engine/component/resolver/host.h"
#include "engine/config/matchers.h"
#include "engine/config/raw_config.h"
#include "engine/dns/resolver.h"

namespace veyra::config {

using HostsPtr = std::shared_ptr<const component::resolver::Hosts>;

// The parsed "dns" section.
struct DNS {
  bool Enable = false;
  bool PreferH3 = false;
  bool IPv6 = false;
  std::uint32_t IPv6Timeout = 0;  // milliseconds
  bool UseSystemHosts = false;
  std::vector<dns::NameServer> NameServer;
  std::vector<dns::NameServer> Fallback;
  std::vector<IpMatcherPtr> FallbackIPFilter;
  std::vector<DomainMatcherPtr> FallbackDomainFilter;
  std::string Listen;
  constant::DNSMode EnhancedMode = constant::DNSMode::Normal;
  std::vector<dns::NameServer> DefaultNameserver;
  std::string CacheAlgorithm;                            // "lru" or "arc"
  std::shared_ptr<component::fakeip::Pool> FakeIPRange;  // fake-ip mode only
  HostsPtr Hosts;                                        // with "use-hosts" only
  std::vector<dns::Policy> NameServerPolicy;
  std::vector<dns::NameServer> ProxyServerNameserver;
  std::vector<dns::NameServer> DirectNameServer;
  bool DirectFollowPolicy = false;
};

// "localhost" and every entry of "hosts" ("lan" stands for the machine's own addresses); a
// name mapped onto a chain of names that comes back to itself, or that loops anywhere, fails
// with "%s, there is a cycle in domain name mapping".
Result<HostsPtr> parseHosts(const RawConfig& cfg);

// The whole section, checked; records the fake-IP range in the routing core once the server
// lists have passed, whatever the mode and even when the range does not parse.
Result<DNS> parseDNS(const RawConfig& cfg, HostsPtr hosts, const RuleProviderTable& providers);

// Each address as "scheme://host:port#fragment" (a bare address is a UDP server): the fragment
// names the proxy, for https and http also "key=value" parameters joined by "&". A server equal
// to an earlier one is dropped.
Result<std::vector<dns::NameServer>> parseNameServer(const std::vector<std::string>& servers,
                                                     bool respectRules, bool preferH3);

// "system" as "system://", a bare address (or any text without "://") as a UDP server.
std::string parsePureDNSServer(std::string_view server);

// host:port, taking `defPort` when the text has no port; an IPv6 host in brackets.
Result<std::string> hostWithDefaultPort(std::string_view host, std::string_view defPort);

// The policies of "nameserver-policy" in the order written: a key may list several domains,
// "geosite:" codes or "rule-set:" names joined by commas.
Result<std::vector<dns::Policy>> parseNameServerPolicy(const nlohmann::ordered_json& policy,
                                                       const RuleProviderTable& providers,
                                                       bool respectRules, bool preferH3);

// The policy domains one key stands for, before any is checked: "GEOSITE:a,b" gives
// "geosite:a" and "geosite:b", "a.com,b.com" the two domains.
std::vector<std::string> policyDomains(std::string_view key);

// Makes parseNameServer with both flags off the reader that outbounds use for their own
// nameserver lists (dns::ParseNameServers); called once at start-up.
void InstallNameServerParser();

}  // namespace veyra::config
