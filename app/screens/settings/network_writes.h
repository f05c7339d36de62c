// The writes of the network, VPN and DNS settings rows: each returns a copy of its record with
// one field replaced, every other field (lists and maps included) kept.
#pragma once

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/model/app_settings.h"
#include "app/model/vorne_config.h"

namespace veyra::app::screens {

template <class V>
model::VorneConfig withDnsField(const model::VorneConfig& config, V model::Dns::*field, V value) {
  model::VorneConfig copy = config;
  copy.dns.*field = std::move(value);
  return copy;
}

template <class V>
model::VorneConfig withFallbackFilterField(const model::VorneConfig& config,
                                           V model::FallbackFilter::*field, V value) {
  model::VorneConfig copy = config;
  copy.dns.fallbackFilter.*field = std::move(value);
  return copy;
}

template <class V>
model::VorneConfig withTunField(const model::VorneConfig& config, V model::Tun::*field, V value) {
  model::VorneConfig copy = config;
  copy.tun.*field = std::move(value);
  return copy;
}

template <class V>
model::NetworkProps withNetworkField(const model::NetworkProps& props, V model::NetworkProps::*field,
                                     V value) {
  model::NetworkProps copy = props;
  copy.*field = std::move(value);
  return copy;
}

// A list field of any record replaced by the editor's items, in their order.
template <class R>
R withListField(const R& record, std::vector<std::string> R::*field,
                std::vector<std::string> items) {
  R copy = record;
  copy.*field = std::move(items);
  return copy;
}

using MapEntry = std::pair<std::string, std::string>;

// A map rebuilt from the editor's entries in order: a repeated key replaces the value and keeps
// its first place.
model::OrderedMap<std::string> withMapEntries(std::span<const MapEntry> entries);

// The resets: the default TUN record or the default DNS record into the patch, every other patch
// field kept; the default bypass list, systemProxy and routeMode kept.
model::VorneConfig withDefaultTun(const model::VorneConfig& config);
model::VorneConfig withDefaultDns(const model::VorneConfig& config);
model::NetworkProps withDefaultBypass(const model::NetworkProps& props);

}  // namespace veyra::app::screens
