// Turns one entry of the configuration's proxy-group list into a group adapter: decodes the
// option record, resolves members and providers, builds the provider of the group's own list.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/adapter/outboundgroup/option.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"

namespace veyra::adapter::outboundgroup {

using ProxyTable = std::map<std::string, constant::ProxyPtr>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr>;

// `proxyMap`: built-ins, configured proxies and the groups parsed so far. `providersMap`: the
// configured proxy providers and the own-list providers of earlier groups; it receives this
// group's own-list provider under the group's name. `allProxies` and `allProviders`: every
// configured proxy and proxy-provider name, each sorted.
Result<std::shared_ptr<constant::ProxyAdapter>> ParseProxyGroup(
    const nlohmann::ordered_json& config, const ProxyTable& proxyMap, ProviderTable& providersMap,
    const std::vector<std::string>& allProxies, const std::vector<std::string>& allProviders);

// The proxy of each name in order, or "'%s' not found" with the first missing one.
Result<std::vector<constant::ProxyPtr>> getProxies(const ProxyTable& mapping,
                                                   const std::vector<std::string>& list);
// The provider of each name in order, or "'%s' not found", or "proxy group %s can't contains in
// `use`" for another group's own-list provider.
Result<std::vector<ProviderPtr>> getProviders(const ProviderTable& mapping,
                                              const std::vector<std::string>& list);
void addTestUrlToProviders(const std::vector<ProviderPtr>& providers, const std::string& url,
                           const constant::ExpectedStatus& expectedStatus,
                           const std::string& filter, unsigned interval);

}  // namespace veyra::adapter::outboundgroup
