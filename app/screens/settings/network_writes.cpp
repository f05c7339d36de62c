/*
 * Each function builds a new value and leaves its argument untouched, so nothing changes until the
 * caller stores the result; the three resets have the record-to-record shape that
 * updateProviderState takes, so they can be passed to it directly.
 */
#include "app/screens/settings/network_writes.h"

namespace veyra::app::screens {

model::OrderedMap<std::string> withMapEntries(std::span<const MapEntry> entries) {
  model::OrderedMap<std::string> map;
  for (const auto& [key, value] : entries) map.Set(key, value);
  return map;
}

model::VorneConfig withDefaultTun(const model::VorneConfig& config) {
  model::VorneConfig copy = config;
  copy.tun = model::defaultTun();
  return copy;
}

model::VorneConfig withDefaultDns(const model::VorneConfig& config) {
  model::VorneConfig copy = config;
  copy.dns = model::defaultDns();
  return copy;
}

model::NetworkProps withDefaultBypass(const model::NetworkProps& props) {
  return withNetworkField(props, &model::NetworkProps::bypassDomain, model::defaultBypassDomain());
}

}  // namespace veyra::app::screens
