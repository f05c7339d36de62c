/*
 * Turns the fallback address texts into name servers, hands them with the resolv.conf path to one
 * systemClient, and registers a resolver over that client engine-wide when installed.
 */
#include "engine/dns/system.h"

#include "engine/dns/client.h"

namespace veyra::dns {

std::vector<std::string> DefaultSystemFallbacks() { return {"1.1.1.1:53", "8.8.8.8:53"}; }

ResolverPtr NewSystemResolver(std::vector<std::string> fallbacks, std::string resolvConf) {
  std::vector<NameServer> list;
  // The vector arrived by value, so its strings can be moved out.
  for (auto& a : fallbacks) list.push_back(NameServer{.Net = "", .Addr = std::move(a)});
  auto defaultNS = transform(list, nullptr);
  auto sys = std::make_shared<systemClient>(std::move(defaultNS), std::move(resolvConf));
  return newResolverOver({sys});
}

void InstallSystemResolver() {
  component::resolver::SetSystemResolver(AsEngineResolver({NewSystemResolver(), nullptr, nullptr}));
}

}  // namespace veyra::dns
