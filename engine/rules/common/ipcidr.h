// Address rules: a prefix test and a suffix test on the source or destination address.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "engine/common/netip/netip.h"
#include "engine/rules/common/base.h"

namespace veyra::rules::common {

// "payloadRule error": a payload that is not what its kind expects.
const Error& ErrPayload();

class IPCIDR final : public Base {
 public:
  IPCIDR(netip::Prefix ipnet, std::string adapter) : Base(std::move(adapter)), ipnet_(ipnet) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

 private:
  friend std::function<void(IPCIDR&)> WithIPCIDRSourceIP(bool);
  friend std::function<void(IPCIDR&)> WithIPCIDRNoResolve(bool);
  netip::Prefix ipnet_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool flag);
IPCIDROption WithIPCIDRNoResolve(bool flag);

// The prefix keeps its host bits as written; a bare address is refused.
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view prefix, std::string_view adapter,
                                          const std::vector<IPCIDROption>& options = {});

// Matches when the last `bits` bits of the address equal those of the payload's address.
class IPSuffix final : public Base {
 public:
  IPSuffix(netip::Prefix p, std::string payload, std::string adapter, bool isSourceIP,
           bool noResolveIP);
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

 private:
  std::array<std::uint8_t, 16> ipBytes_{};
  std::size_t len_ = 0;  // 4 or 16
  int bits_ = 0;
  std::string payload_;
  bool isSourceIP_;
  bool noResolveIP_;
};

Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view prefix, std::string_view adapter,
                                              bool isSource, bool noResolve);

}  // namespace veyra::rules::common
