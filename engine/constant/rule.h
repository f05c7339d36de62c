// Routing rules and the matchers they share with DNS and the sniffer.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/constant/metadata.h"

namespace veyra::constant {

class Rule {
 public:
  virtual ~Rule() = default;
  virtual const std::string& Adapter() const = 0;
  // Whether `m` matches, and the outbound or group to use.
  virtual std::pair<bool, std::string> Match(Metadata& m) const = 0;
  virtual std::string Payload() const = 0;
  virtual std::vector<std::string> ProviderNames() const = 0;
  virtual constant::RuleType RuleType() const = 0;
  virtual bool ShouldFindProcess() const = 0;
  virtual bool ShouldResolveIP() const = 0;
};

class RuleGroup : public Rule {
 public:
  virtual int GetRecodeSize() const = 0;
};

class DomainMatcher {
 public:
  virtual ~DomainMatcher() = default;
  virtual bool MatchDomain(std::string_view domain) const = 0;
};

class IpMatcher {
 public:
  virtual ~IpMatcher() = default;
  virtual bool MatchIp(const netip::Addr& ip) const = 0;
};

}  // namespace veyra::constant
