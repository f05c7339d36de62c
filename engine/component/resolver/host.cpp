/*
 * Resolves names through the configured hosts table, falling back to the system hosts file for
 * address queries. Configuration values become a HostValue, either addresses or one name, and
 * Hosts::Search follows names through the trie until it reaches the wanted kind. The default table
 * is swapped whole through an atomic shared pointer, so a reader keeps the snapshot it loaded.
 */
#include "engine/component/resolver/host.h"

#include <nlohmann/json.hpp>

#include <atomic>

#include "engine/common/utils/slice.h"
#include "engine/component/resolver/hosts/hosts.h"
#include "engine/component/resolver/resolver.h"

namespace veyra::component::resolver {

namespace {
// A chain of name-to-name entries longer than this is a cycle and counts as not found.
constexpr int kMaxChain = 32;

std::atomic<std::shared_ptr<const Hosts>>& HostsCell() {
  static auto* cell = new std::atomic<std::shared_ptr<const Hosts>>(std::make_shared<Hosts>());
  return *cell;
}
}  // namespace

Result<netip::Addr> HostValue::RandIP() const {
  if (IsDomain || IPs.empty()) return Unexpected("value type is error");
  return IPs[RandomIndex(IPs.size())];
}

Result<HostValue> NewHostValueByDomain(std::string_view domain) {
  while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
  while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.find('.') == std::string_view::npos) return Unexpected("invaild domain");
  return HostValue{true, {}, std::string(domain)};
}

Result<HostValue> NewHostValueByIPs(const std::vector<std::string>& ips) {
  HostValue v;
  for (const auto& s : ips) {
    auto ip = netip::Addr::Parse(s);
    if (!ip) return Unexpected("ParseAddr(\"" + s + "\"): unable to parse IP");
    v.IPs.push_back(*ip);
  }
  return v;
}

Result<HostValue> NewHostValue(const nlohmann::ordered_json& value) {
  auto list = utils::ToStringSlice(value);
  if (!list) return Unexpected(list.error());
  if (list->size() == 1) {
    if (auto ip = netip::Addr::Parse((*list)[0])) return HostValue{false, {*ip}, ""};
    return NewHostValueByDomain((*list)[0]);
  }
  if (list->empty()) return NewHostValueByDomain("");
  return NewHostValueByIPs(*list);
}

std::pair<HostValue, bool> Hosts::Search(std::string_view domain, bool isDomain) const {
  if (const auto* node = trie_.Search(domain)) {
    HostValue value = node->Data();
    for (int hops = 0;; ++hops) {
      if (isDomain && value.IsDomain) return {value, true};
      if (hops >= kMaxChain) return {value, false};
      const auto* next = value.Domain.empty() ? nullptr : trie_.Search(value.Domain);
      if (!next) break;
      value = next->Data();
    }
    // The chain has ended: the value is returned either way, but with true only if its kind is the
    // one asked for.
    return {value, value.IsDomain == isDomain};
  }
  if (!isDomain && !DisableSystemHosts() && UseSystemHosts()) {
    auto [addrs, canonical] = hosts::LookupStaticHost(domain);
    nlohmann::ordered_json list = addrs;
    // No match gives an empty list, which NewHostValue refuses, so the search falls through to not
    // found.
    if (auto v = NewHostValue(list)) return {*v, true};
  }
  return {HostValue{}, false};
}

std::shared_ptr<const Hosts> DefaultHosts() { return HostsCell().load(); }

void SetDefaultHosts(std::shared_ptr<const Hosts> h) {
  // Null installs an empty table, so DefaultHosts never returns null.
  HostsCell().store(h ? std::move(h) : std::make_shared<Hosts>());
}

}  // namespace veyra::component::resolver
