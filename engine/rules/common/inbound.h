// Rules on how the connection came in: its network, inbound name, user and inbound kind.
#pragma once

#include "engine/rules/common/base.h"

namespace veyra::rules::common {

// Holds one network value and compares it with the connection's NetWork field. The value is fixed
// at construction, so text has to be parsed before an object exists.
class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter)
      : Base(std::move(adapter)), network_(network) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override {
    return Hit(m.NetWork == network_);
  }
  // Rebuilt from the enum, not kept from the rule text, so the spelling the rule was written with
  // is not preserved here.
  std::string Payload() const override { return std::string(constant::ToString(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
};

// "tcp" or "udp" in any case.
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network,
                                                    std::string_view adapter);

// Exact comparison with one of the "/"-separated names (case counts, empty pieces included).
class InName final : public Base {
 public:
  // The split names and the joined text arrive separately and are stored without a check that they
  // agree; the caller must derive both from the same payload.
  InName(std::vector<std::string> names, std::string payload, std::string adapter)
      : Base(std::move(adapter)), names_(std::move(names)), payload_(std::move(payload)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  // Gives back the stored text as it was passed in; it is not joined again from names_.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InName; }

 private:
  std::vector<std::string> names_;
  std::string payload_;
};

Result<std::shared_ptr<InName>> NewInName(std::string_view names, std::string_view adapter);

// Has the same shape as InName, a list plus its original text, but reports its own rule type so
// that the two stay distinct to callers.
class InUser final : public Base {
 public:
  InUser(std::vector<std::string> users, std::string payload, std::string adapter)
      : Base(std::move(adapter)), users_(std::move(users)), payload_(std::move(payload)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InUser; }

 private:
  std::vector<std::string> users_;
  std::string payload_;
};

Result<std::shared_ptr<InUser>> NewInUser(std::string_view users, std::string_view adapter);

// Unlike the name and user rules, this one keeps enum values, so unknown kind names have to be
// dealt with before construction.
class InType final : public Base {
 public:
  // Stores the payload unchanged: the upper case noted on payload_ must already have been applied
  // by the caller.
  InType(std::vector<constant::Type> types, std::string payload, std::string adapter)
      : Base(std::move(adapter)), types_(std::move(types)), payload_(std::move(payload)) {}
  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  std::vector<constant::Type> types_;
  std::string payload_;  // upper case
};

// Inbound kind names split at "/", any case; "SOCKS" stands for SOCKS4 and SOCKS5.
Result<std::shared_ptr<InType>> NewInType(std::string_view types, std::string_view adapter);

}  // namespace veyra::rules::common
