// The hosts table: domain patterns mapped to addresses or to other names.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/component/trie/domain_trie.h"

namespace veyra::component::resolver {

struct HostValue {
  bool IsDomain = false;
  std::vector<netip::Addr> IPs;  // as written, never empty for an address entry
  std::string Domain;            // no leading or trailing dot

  // One address picked uniformly; "value type is error" for a domain entry.
  Result<netip::Addr> RandIP() const;
  bool operator==(const HostValue&) const = default;
};

// A text or a list of texts from the configuration.
Result<HostValue> NewHostValue(const nlohmann::ordered_json& value);
Result<HostValue> NewHostValueByIPs(const std::vector<std::string>& ips);
// Leading and trailing dots stripped; the rest must still hold a dot ("invaild domain").
Result<HostValue> NewHostValueByDomain(std::string_view domain);

class Hosts {
 public:
  Hosts() = default;
  explicit Hosts(trie::DomainTrie<HostValue> t) : trie_(std::move(t)) {}
  trie::DomainTrie<HostValue>& Trie() { return trie_; }
  // Follows name-to-name entries (see resolver.cpp for the rules).
  std::pair<HostValue, bool> Search(std::string_view domain, bool isDomain) const;

 private:
  trie::DomainTrie<HostValue> trie_;
};

std::shared_ptr<const Hosts> DefaultHosts();
void SetDefaultHosts(std::shared_ptr<const Hosts> h);

}  // namespace veyra::component::resolver
