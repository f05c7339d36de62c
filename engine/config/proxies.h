// The outbound side of a profile: the built-in outbounds, "proxies", "proxy-providers",
// "proxy-groups" built after the groups they list, the provider "default" and the selector
// "GLOBAL".
#pragma once

#include <vector>

#include "engine/common/errors/error.h"
#include "engine/config/raw_config.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::config {

struct ParsedProxies {
  tunnel::ProxyTable Proxies;       // built-ins, proxies, groups and "GLOBAL"
  tunnel::ProviderTable Providers;  // the configured providers, the groups' own lists, "default"
};

// Names are unique across built-ins, proxies and groups; the first error ends the parse.
Result<ParsedProxies> parseProxies(const RawConfig& cfg);

// Reorders `groups` so that every group comes after each group its "proxies" list names; a loop
// fails with "loop is detected in ProxyGroup, please check following ProxyGroups: [A B]" naming
// the groups on or between loops.
Result<> proxyGroupsDagSort(std::vector<OptionMap>& groups);

}  // namespace veyra::config
