// The geo matchers that DNS and sniffer lists name ("geosite:", "geoip:" items, the fallback
// filter): one site or country code under a label, loaded from the geo data files.
#pragma once

#include <memory>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/constant/rule.h"

namespace veyra::config {

// The site list `code` as a domain matcher; the loader's error when the data cannot be read.
Result<std::shared_ptr<const constant::DomainMatcher>> NewGeoSiteMatcher(std::string_view code,
                                                                         std::string_view label);
// The country `code` as an address matcher ("lan" needs no data).
Result<std::shared_ptr<const constant::IpMatcher>> NewGeoIPMatcher(std::string_view code,
                                                                   std::string_view label,
                                                                   bool isSrc, bool noResolve);

}  // namespace veyra::config
