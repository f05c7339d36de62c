/*
 * Builds a group in a fixed order: decode the record, expand the include-all flags into name
 * lists, check status ranges and filter patterns, resolve names to providers and proxies, then
 * construct the kind the type asks for. Ranges and patterns are checked before a provider gets a
 * health-check task. The `proxies` list is wrapped in a provider of its own, so the group kinds
 * receive providers only. That provider is also stored in the caller's table, so the result of one
 * call depends on the calls before it.
 */
#include "engine/adapter/outboundgroup/parser.h"

#include "engine/adapter/outboundgroup/loadbalance.h"
#include "engine/adapter/outboundgroup/relay.h"
#include "engine/adapter/outboundgroup/selector.h"
#include "engine/adapter/outboundgroup/urltest.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/health_check.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/ranges.h"

namespace veyra::adapter::outboundgroup {

namespace {

using constant::provider::VehicleType;

const Error& ErrFormat() {
  static const Error e = Error::New("format error");
  return e;
}

// Cuts blanks at both ends: for " 200 " b is 1 and e is 3, so substr(1, 3) gives "200". A string
// of blanks only gives "".
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Clamps before the cast, since a plain cast would turn -1 into 4294967295.
std::uint32_t NonNegative(int v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

}  // namespace

Result<std::vector<constant::ProxyPtr>> getProxies(const ProxyTable& mapping,
                                                   const std::vector<std::string>& list) {
  std::vector<constant::ProxyPtr> out;
  out.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    // A name mapped to a null pointer counts as missing, so the returned list holds no null entry.
    if (it == mapping.end() || !it->second) return Unexpected(Errorf("'%s' not found", name));
    out.push_back(it->second);
  }
  return out;
}

Result<std::vector<ProviderPtr>> getProviders(const ProviderTable& mapping,
                                              const std::vector<std::string>& list) {
  std::vector<ProviderPtr> out;
  out.reserve(list.size());
  for (const auto& name : list) {
    auto it = mapping.find(name);
    if (it == mapping.end() || !it->second) return Unexpected(Errorf("'%s' not found", name));
    // Own-list providers of earlier groups share this table under their group's name, so only the
    // vehicle type tells them from configured ones.
    if (it->second->VehicleType() == VehicleType::Compatible)
      return Unexpected(Errorf("proxy group %s can't contains in `use`", name));
    out.push_back(it->second);
  }
  return out;
}

void addTestUrlToProviders(const std::vector<ProviderPtr>& providers, const std::string& url,
                           const constant::ExpectedStatus& expectedStatus,
                           const std::string& filter, unsigned interval) {
  if (providers.empty() || url.empty()) return;
  for (const auto& p : providers) p->RegisterHealthCheckTask(url, expectedStatus, filter, interval);
}

Result<std::shared_ptr<constant::ProxyAdapter>> ParseProxyGroup(
    const nlohmann::ordered_json& config, const ProxyTable& proxyMap, ProviderTable& providersMap,
    const std::vector<std::string>& allProxies, const std::vector<std::string>& allProviders) {
  structure::Decoder decoder({.TagKey = "group", .WeakTyping = true});
  GroupCommonOption option;  // lazy starts true
  // A null entry passes here; the check for an empty type or name comes after decoding.
  if (!config.is_object() && !config.is_null()) return Unexpected(ErrFormat());
  if (auto r = decoder.Decode(config, option); !r) return Unexpected(ErrFormat());
  if (option.Type.empty() || option.Name.empty()) return Unexpected(ErrFormat());
  const std::string& groupName = option.Name;
  auto named = [&](const Error& e) { return Unexpected(Errorf("%s: %w", groupName, e)); };

  // Has to run before the two flags are read below.
  if (option.IncludeAll) {
    option.IncludeAllProviders = true;
    option.IncludeAllProxies = true;
  }
  // Replaces the `use` list, whereas the proxies below are appended to what `proxies` already
  // names.
  if (option.IncludeAllProviders) option.Use = allProviders;
  if (option.IncludeAllProxies) {
    if (!option.Filter.empty()) {
      auto parts = CompileFilterParts(option.Filter);
      if (!parts) return named(parts.error());
      for (const auto& name : allProxies) {
        for (const auto& re : *parts) {
          if (re.Search(name)) {
            option.Proxies.push_back(name);
            // One match is enough: a name that fits several patterns is added once, and the order
            // stays that of allProxies.
            break;
          }
        }
      }
    } else {
      option.Proxies.insert(option.Proxies.end(), allProxies.begin(), allProxies.end());
    }
    // Applies only when all proxies were asked for and none matched; a group that simply names no
    // members still gets the error below.
    if (option.Proxies.empty() && option.Use.empty()) option.Proxies = {"COMPATIBLE"};
  }
  if (option.Proxies.empty() && option.Use.empty())
    return named(Error::New("`use` or `proxies` missing"));

  auto ranges = utils::NewUnsignedRanges<std::uint16_t>(option.ExpectedStatus);
  if (!ranges) return named(ranges.error());
  option.ExpectedStatus = Trim(option.ExpectedStatus);
  // An unset status is carried on as "*"; the ranges were already parsed from the text as written.
  if (option.ExpectedStatus.empty()) option.ExpectedStatus = "*";

  // Bad patterns fail here, before any provider sees them.
  if (auto f = CompileFilters(option.Filter, option.ExcludeFilter, option.ExcludeType); !f)
    return named(f.error());

  std::vector<ProviderPtr> providers;
  if (!option.Use.empty()) {
    auto used = getProviders(providersMap, option.Use);
    if (!used) return named(used.error());
    providers = std::move(*used);
    if (!option.URL.empty()) {
      addTestUrlToProviders(providers, option.URL, *ranges, option.Filter,
                            NonNegative(option.Interval));
    } else {
      // Without a URL of its own the group takes the first non-empty one among its providers, and
      // the own-list health check below then uses it too.
      for (const auto& p : providers) {
        if (auto url = p->HealthCheckURL(); !url.empty()) {
          option.URL = url;
          break;
        }
      }
      if (option.URL.empty()) option.URL = DefaultTestURL();
    }
  }

  if (!option.Proxies.empty()) {
    auto members = getProxies(proxyMap, option.Proxies);
    if (!members) return named(members.error());
    // Must come before the table is written below, where the assignment would replace the provider
    // already stored under that name.
    if (providersMap.count(groupName)) return named(Error::New("duplicate provider name"));
    if (option.URL.empty()) option.URL = DefaultTestURL();
    // Only an interval of exactly 0 becomes 300 seconds; a negative one stays and is passed on as
    // 0 by NonNegative.
    if (option.Type != "select" && option.Type != "relay" && option.Interval == 0)
      option.Interval = 300;
    auto hc = std::make_shared<provider::HealthCheck>(
        *members, option.URL, NonNegative(option.TestTimeout), NonNegative(option.Interval),
        option.Lazy, *ranges);
    auto own = provider::NewCompatibleProvider(groupName, *members, hc);
    if (!own) return named(own.error());
    // Puts the group's own list ahead of the providers from `use`.
    providers.insert(providers.begin(), *own);
    providersMap[groupName] = *own;
  }

  const std::string& type = option.Type;
  if (type == "relay") return std::shared_ptr<constant::ProxyAdapter>(NewRelay(option, providers));
  if (type == "select") {
    auto g = NewSelector(option, providers);
    if (!g) return named(g.error());
    return std::shared_ptr<constant::ProxyAdapter>(*g);
  }
  if (type == "fallback") {
    auto g = NewFallback(option, providers);
    if (!g) return named(g.error());
    return std::shared_ptr<constant::ProxyAdapter>(*g);
  }
  if (type == "url-test") {
    // Reads its extra settings from the raw entry, because the common record has no fields for
    // them.
    auto g = NewURLTest(option, providers, parseURLTestOption(config));
    if (!g) return named(g.error());
    return std::shared_ptr<constant::ProxyAdapter>(*g);
  }
  if (type == "load-balance") {
    // Stays in force when the key is absent or its value is not a string.
    std::string strategy = "consistent-hashing";
    if (auto it = config.find("strategy"); it != config.end() && it->is_string())
      strategy = it->get<std::string>();
    auto g = NewLoadBalance(option, providers, strategy);
    if (!g) return Unexpected(g.error());
    return std::shared_ptr<constant::ProxyAdapter>(*g);
  }
  return Unexpected(Errorf("unsupported type: %s", type));
}

}  // namespace veyra::adapter::outboundgroup
