// The matching structures of one rule-set content, one per behaviour. A strategy is filled once
// (Reset, Insert per rule, FinishInsert; or Reset and FromQrb) and then only read, from any
// number of threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/component/cidr/ipcidr_set.h"
#include "engine/component/trie/domain_set.h"
#include "engine/component/trie/domain_trie.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/common/base.h"

namespace veyra::rules::provider {

using constant::provider::RuleBehavior;

class Strategy {
 public:
  virtual ~Strategy() = default;
  virtual RuleBehavior Behavior() const = 0;
  virtual int Count() const = 0;
  virtual bool ShouldResolveIP() const = 0;
  virtual bool ShouldFindProcess() const = 0;
  virtual bool Match(constant::Metadata& m) const = 0;
  virtual void Reset() = 0;
  // A rule text the strategy refuses is logged at warning level and skipped.
  virtual void Insert(std::string_view rule) = 0;
  virtual void FinishInsert() = 0;
  // Whether FromQrb reads this behaviour's compact body.
  virtual bool ReadsQrb() const { return false; }
  // Takes the compact body (the finished structure) and the header's rule count.
  virtual Result<> FromQrb(std::span<const std::uint8_t> body, std::int64_t count);
};

using StrategyPtr = std::shared_ptr<Strategy>;

class DomainStrategy final : public Strategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  int Count() const override;
  bool ShouldResolveIP() const override { return false; }
  bool ShouldFindProcess() const override { return false; }
  bool Match(constant::Metadata& m) const override { return set_ && set_->Has(m.RuleHost()); }
  void Reset() override;
  void Insert(std::string_view rule) override;
  void FinishInsert() override;
  bool ReadsQrb() const override { return true; }
  Result<> FromQrb(std::span<const std::uint8_t> body, std::int64_t count) override;

 private:
  std::int64_t count_ = 0;
  std::optional<component::trie::DomainTrie<std::monostate>> trie_;  // only while inserting
  std::shared_ptr<const component::trie::DomainSet> set_;
};

class IpcidrStrategy final : public Strategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::IPCIDR; }
  int Count() const override;
  bool ShouldResolveIP() const override { return shouldResolveIP_; }
  bool ShouldFindProcess() const override { return false; }
  bool Match(constant::Metadata& m) const override { return set_ && set_->IsContain(m.DstIP); }
  void Reset() override;
  void Insert(std::string_view rule) override;
  void FinishInsert() override;
  bool ReadsQrb() const override { return true; }
  Result<> FromQrb(std::span<const std::uint8_t> body, std::int64_t count) override;
  // The range set, for the route address lists of the TUN inbound; null before a fill.
  std::shared_ptr<const component::cidr::IpCidrSet> ToIpCidr() const { return set_; }

 private:
  std::int64_t count_ = 0;
  bool shouldResolveIP_ = false;
  std::shared_ptr<component::cidr::IpCidrSet> set_;
};

// A classical line split into its parts (the line has no target).
struct ClassicalLine {
  std::string Type, Payload;
  std::vector<std::string> Params;
};
ClassicalLine SplitClassical(std::string_view line);

class ClassicalStrategy final : public Strategy {
 public:
  explicit ClassicalStrategy(common::ParseRuleFunc parse) : parse_(std::move(parse)) {}
  RuleBehavior Behavior() const override { return RuleBehavior::Classical; }
  int Count() const override { return count_; }
  bool ShouldResolveIP() const override { return shouldResolveIP_; }
  bool ShouldFindProcess() const override { return shouldFindProcess_; }
  bool Match(constant::Metadata& m) const override;
  void Reset() override;
  void Insert(std::string_view rule) override;
  void FinishInsert() override {}

 private:
  common::ParseRuleFunc parse_;
  std::vector<common::RulePtr> rules_;
  int count_ = 0;
  bool shouldResolveIP_ = false;
  bool shouldFindProcess_ = false;
};

// A fresh, empty strategy of the behaviour (classical ones parse their lines with `parse`).
StrategyPtr NewStrategy(RuleBehavior behavior, const common::ParseRuleFunc& parse);

}  // namespace veyra::rules::provider
