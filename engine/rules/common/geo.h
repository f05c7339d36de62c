// Geo rules: GEOSITE (the rule host is in a site list), GEOIP (the address is in a country, or
// the pseudo-country "lan") and ASN (the address belongs to an autonomous system). Building one
// makes sure its data is there (which may download it) and loads its matcher; matching never
// loads on the caller's thread.
#pragma once

#include <memory>
#include <string>

#include "engine/common/netip/netip.h"
#include "engine/component/geodata/router/matcher.h"
#include "engine/rules/common/base.h"

namespace veyra::rules::common {

class GEOSITE final : public Base, public constant::DomainMatcher {
 public:
  GEOSITE(std::string country, std::string adapter)
      : Base(std::move(adapter)), country_(std::move(country)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override { return constant::RuleType::GEOSITE; }

  // The site test on a bare host name (the "geosite:" items of domain lists).
  bool MatchDomain(std::string_view host) const override;
  // "load GeoSite data error, %w" when the matcher cannot be loaded.
  Result<component::geodata::router::DomainMatcherPtr> GetDomainMatcher() const;
  // The matcher's record count, 0 when it cannot be loaded.
  int GetRecodeSize() const;

 private:
  std::string country_;
};

// "can't initial GeoSite: %s" is logged when the data cannot be made ready.
Result<std::shared_ptr<GEOSITE>> NewGEOSITE(std::string_view country, std::string_view adapter);

// Private, unspecified, loopback, multicast or link-local unicast, or the fake-IP pool's
// broadcast address.
bool IsLan(const netip::Addr& ip);

class GEOIP final : public Base, public constant::IpMatcher {
 public:
  GEOIP(std::string country, std::string adapter, bool isSourceIP, bool noResolveIP)
      : Base(std::move(adapter)),
        country_(std::move(country)),
        noResolveIP_(noResolveIP),
        isSourceIP_(isSourceIP) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return country_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcGEOIP : constant::RuleType::GEOIP;
  }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

  // The country test on a bare address; no connection record is involved.
  bool MatchIp(const netip::Addr& ip) const override;
  // In geodata mode the shared matcher of the code, else "not geodata mode".
  Result<component::geodata::router::IPMatcherPtr> GetIPMatcher() const;
  int GetRecodeSize() const;

 private:
  std::string country_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// The code is lower-cased. "can't initial GeoIP: %s" is logged when the data cannot be made
// ready; in geodata mode a matcher that cannot be loaded fails with "[GeoIP] %w".
Result<std::shared_ptr<GEOIP>> NewGEOIP(std::string_view country, std::string_view adapter,
                                        bool isSrc, bool noResolveIP);

// The DNS fallback filter's address test: set, not LAN and not in the country.
class DnsFallbackFilter final : public constant::IpMatcher {
 public:
  explicit DnsFallbackFilter(std::shared_ptr<const GEOIP> geoip) : geoip_(std::move(geoip)) {}
  bool MatchIp(const netip::Addr& ip) const override;
  const GEOIP& Rule() const { return *geoip_; }

 private:
  std::shared_ptr<const GEOIP> geoip_;
};

class ASN final : public Base {
 public:
  ASN(std::string asn, std::string adapter, bool isSourceIP, bool noResolveIP)
      : Base(std::move(adapter)),
        asn_(std::move(asn)),
        noResolveIP_(noResolveIP),
        isSourceIP_(isSourceIP) {}
  // Sets SrcIPASN / DstIPASN to the number, a blank and the organisation on every attempt.
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return asn_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPASN : constant::RuleType::IPASN;
  }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

 private:
  std::string asn_;
  bool noResolveIP_;
  bool isSourceIP_;
};

// "can't initial ASN: %s" is logged when the database cannot be made ready.
Result<std::shared_ptr<ASN>> NewIPASN(std::string_view asn, std::string_view adapter, bool isSrc,
                                      bool noResolveIP);

}  // namespace veyra::rules::common
