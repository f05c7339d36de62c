// The built-in system resolver: the system's nameservers, with two public servers when the
// system lists none. Installed as the engine-wide last resort at start-up.
#pragma once

#include <string>
#include <vector>

#include "engine/dns/resolver.h"

namespace veyra::dns {

// host:port texts of the servers used when the system lists none.
std::vector<std::string> DefaultSystemFallbacks();

ResolverPtr NewSystemResolver(std::vector<std::string> fallbacks = DefaultSystemFallbacks(),
                              std::string resolvConf = "/etc/resolv.conf");

// Installs NewSystemResolver() as component::resolver::SystemResolver.
void InstallSystemResolver();

}  // namespace veyra::dns
