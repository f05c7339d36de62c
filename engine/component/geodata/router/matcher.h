// Matchers built from the records of the geo list files: a site list as a compact domain set plus
// string matchers, or as a minimal-perfect-hash group; a country's prefixes as a range set; and
// their inversions. Built once, immutable, shared by every task.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "engine/common/errors/error.h"
#include "engine/common/netip/netip.h"
#include "engine/component/geodata/router/config.pb.h"

namespace veyra::component::geodata::router {

using Domain = ::vorne::component::geodata::router::Domain;
using CIDR = ::vorne::component::geodata::router::CIDR;
using GeoSite = ::vorne::component::geodata::router::GeoSite;
using GeoSiteList = ::vorne::component::geodata::router::GeoSiteList;
using GeoIP = ::vorne::component::geodata::router::GeoIP;
using GeoIPList = ::vorne::component::geodata::router::GeoIPList;

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  // Whether the site list holds the name.
  virtual bool ApplyDomain(std::string_view name) const = 0;
  // The number of records the matcher was built from.
  virtual int Count() const = 0;
};

class IPMatcher {
 public:
  virtual ~IPMatcher() = default;
  virtual bool Match(const netip::Addr& ip) const = 0;
  virtual int Count() const = 0;
};

using DomainMatcherPtr = std::shared_ptr<const DomainMatcher>;
using IPMatcherPtr = std::shared_ptr<const IPMatcher>;

// Domain and Full records in a compact set (compared in lower case), Plain and Regex records as
// string matchers asked in order (they see the name as given). "invalid domain" for a domain the
// set refuses; a regular expression that does not compile fails with the compiler's error.
Result<DomainMatcherPtr> NewSuccinctMatcherGroup(std::span<const Domain> records);
// Every record in one minimal-perfect-hash group; the name is lower-cased before the lookup.
Result<DomainMatcherPtr> NewMphMatcherGroup(std::span<const Domain> records);
// "error when loading GeoIP: invalid IP: %s" for an address of neither 4 nor 16 bytes.
Result<IPMatcherPtr> NewGeoIPMatcher(std::span<const CIDR> records);

DomainMatcherPtr NewNotDomainMatcherGroup(DomainMatcherPtr m);
IPMatcherPtr NewNotIpMatcherGroup(IPMatcherPtr m);

}  // namespace veyra::component::geodata::router
