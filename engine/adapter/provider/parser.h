// The proxy-list parser of proxy providers: a YAML document with a "proxies" list, or share
// links, filtered by name and type, with forced values written into every entry taken.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/constant/adapters.h"
#include "engine/rules/common/regex.h"

namespace veyra::adapter::provider {

struct OverrideProxyNameSchema {
  rules::common::Regex Pattern;  // case-sensitive, compiled when the configuration is read
  std::string Target;            // "$1" and "${name}" refer to the pattern's groups
};

// Values forced into every entry; an absent one changes nothing. Applied in this order.
struct OverrideSchema {
  std::optional<bool> TFO;
  std::optional<bool> MPTcp;
  std::optional<bool> UDP;
  std::optional<bool> UDPOverTCP;
  std::optional<std::string> Up;
  std::optional<std::string> Down;
  std::optional<std::string> DialerProxy;
  std::optional<bool> SkipCertVerify;
  std::optional<std::string> Interface;
  std::optional<std::int64_t> RoutingMark;
  std::optional<std::string> IPVersion;
  std::optional<std::string> AdditionalPrefix;
  std::optional<std::string> AdditionalSuffix;
  std::vector<OverrideProxyNameSchema> ProxyName;
};

using ProxiesParser =
    std::function<Result<std::vector<constant::ProxyPtr>>(std::string_view content)>;

// Compiles the filters: "exclude-filter" as one expression ("invalid excludeFilter regex: %w"),
// "filter" split at "`", each piece on its own ("invalid filter regex: %w"); "exclude-type"
// split at "|". The parser walks the filters in order and the entries in list order; an entry
// is taken once, under the name it had before the overrides.
Result<ProxiesParser> NewProxiesParser(std::string_view filter, std::string_view excludeFilter,
                                       std::string_view excludeType, std::string dialerProxy,
                                       OverrideSchema override);

}  // namespace veyra::adapter::provider
