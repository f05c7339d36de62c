#include "engine/config/geo.h"

#include "engine/common/errors/gofmt.h"

namespace veyra::config {

// The geo rule kinds are not in the rule package yet; until they are, every geo item fails
// the way the rule parser answers the geo rule names.
Result<std::shared_ptr<const constant::DomainMatcher>> NewGeoSiteMatcher(std::string_view,
                                                                         std::string_view) {
  return Unexpected(Errorf("rule type %s is not available yet", "GEOSITE"));
}

Result<std::shared_ptr<const constant::IpMatcher>> NewGeoIPMatcher(std::string_view,
                                                                   std::string_view, bool, bool) {
  return Unexpected(Errorf("rule type %s is not available yet", "GEOIP"));
}

}  // namespace veyra::config
