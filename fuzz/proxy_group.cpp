// Group entries of any shape through the group parser, over a small proxy table and a provider
// table with one proxy provider and one group's own list: a group or one of the parser's errors,
// never a crash; a group built lists at least one member.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outboundgroup/groupbase.h"
#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/log/log.h"

using namespace veyra;
using namespace veyra::adapter::outboundgroup;

namespace {

constant::ProxyPtr Named(const std::string& name) {
  adapter::outbound::DirectOption o;
  o.Name = name;
  return adapter::NewProxy(adapter::outbound::NewDirectWithOption(o));
}

constant::provider::ProxyProviderPtr Own(const std::string& name,
                                         std::vector<constant::ProxyPtr> list) {
  auto hc = std::make_shared<adapter::provider::HealthCheck>(list, "", 0, 0, true,
                                                             constant::ExpectedStatus{});
  return *adapter::provider::NewCompatibleProvider(name, list, hc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool quiet = (log::SetOutput([](std::string_view) {}), true);
  (void)quiet;
  static const ProxyTable proxies = [] {
    ProxyTable t;
    for (auto n : {"DIRECT", "COMPATIBLE", "HK1", "US2", "JP3", "other"}) t[n] = Named(n);
    return t;
  }();
  static const std::vector<std::string> allProxies{"HK1", "JP3", "US2"};
  static const std::vector<std::string> allProviders{"sub"};
  auto config = nlohmann::ordered_json::parse(
      std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (config.is_discarded()) return 0;
  ProviderTable providers;
  providers["sub"] = Own("sub-list", {proxies.at("HK1"), proxies.at("US2")});
  providers["other"] = Own("other", {proxies.at("JP3")});
  auto g = ParseProxyGroup(config, proxies, providers, allProxies, allProviders);
  if (!g) return 0;
  auto* base = dynamic_cast<GroupBase*>(g->get());
  if (!base || base->GetProxies(false).empty()) std::abort();
  constant::Metadata m;
  m.Host = "a.example.com";
  (void)(*g)->Unwrap(m, true);
  (void)(*g)->MarshalJSON();
  return 0;
}
