// A resolver over plain DNS servers (UDP, with TCP when an answer is truncated). The system
// resolver is one over the nameservers of /etc/resolv.conf.
#pragma once

#include <string>
#include <vector>

#include "engine/component/resolver/resolver.h"

namespace veyra::component::resolver {

ResolverPtr NewPlainResolver(std::vector<netip::AddrPort> servers);
// The nameservers of /etc/resolv.conf that are not on the system-DNS blacklist, read per query.
ResolverPtr NewSystemResolver(std::string resolvConf = "/etc/resolv.conf");

}  // namespace veyra::component::resolver
