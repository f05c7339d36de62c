/*
 * Turns a site or country code into a shared, read-only matcher by calling the rule constructors
 * and converting what they return; a constructor's error is handed on unchanged.
 */
#include "engine/config/geo.h"

#include "engine/rules/common/geo.h"

namespace veyra::config {

Result<std::shared_ptr<const constant::DomainMatcher>> NewGeoSiteMatcher(std::string_view code,
                                                                         std::string_view label) {
  auto r = rules::common::NewGEOSITE(code, label);
  if (!r) return Unexpected(r.error());
  // The rule is moved out of the result, so callers share its ownership and see just the matcher
  // interface.
  return std::shared_ptr<const constant::DomainMatcher>(std::move(*r));
}

Result<std::shared_ptr<const constant::IpMatcher>> NewGeoIPMatcher(std::string_view code,
                                                                   std::string_view label,
                                                                   bool isSrc, bool noResolve) {
  auto r = rules::common::NewGEOIP(code, label, isSrc, noResolve);
  if (!r) return Unexpected(r.error());
  return std::shared_ptr<const constant::IpMatcher>(std::move(*r));
}

}  // namespace veyra::config
