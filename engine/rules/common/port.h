// Range rules: ports of the connection and its DSCP value.
#pragma once

#include <cstdint>

#include "engine/common/utils/ranges.h"
#include "engine/rules/common/base.h"

namespace veyra::rules::common {

// Tests SrcPort, DstPort or InPort, by its rule type.
class Port final : public Base {
 public:
  Port(std::string port, std::string adapter, constant::RuleType ruleType,
       utils::IntRanges<std::uint16_t> ranges)
      : Base(std::move(adapter)),
        port_(std::move(port)),
        ruleType_(ruleType),
        portRanges_(std::move(ranges)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string port_;
  constant::RuleType ruleType_;
  utils::IntRanges<std::uint16_t> portRanges_;
};

// A payload that gives no range ("" or "*") is refused, as is a number above 65535.
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter,
                                      constant::RuleType ruleType);

class DSCP final : public Base {
 public:
  DSCP(utils::IntRanges<std::uint8_t> ranges, std::string payload, std::string adapter)
      : Base(std::move(adapter)), ranges_(std::move(ranges)), payload_(std::move(payload)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override {
    return Hit(ranges_.Check(m.DSCP));
  }
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DSCP; }

 private:
  utils::IntRanges<std::uint8_t> ranges_;
  std::string payload_;
};

// "" or "*" match every connection; values above 63 are refused.
Result<std::shared_ptr<DSCP>> NewDSCP(std::string_view payload, std::string_view adapter);

}  // namespace veyra::rules::common
