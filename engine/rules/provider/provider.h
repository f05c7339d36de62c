// Rule providers: named rule sets kept current from a local file, a download or an inline list,
// and the "RULE-SET" rule that matches against them by name.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "engine/component/resource/fetcher.h"
#include "engine/rules/common/base.h"
#include "engine/rules/provider/parse.h"
#include "engine/rules/provider/strategy.h"

namespace veyra::rules::provider {

namespace cp = constant::provider;
using constant::Task;

// The strategy in force: replaced whole, read once per call.
class StrategySlot {
 public:
  explicit StrategySlot(StrategyPtr s) : s_(std::move(s)) {}
  StrategyPtr Load() const { return s_.load(std::memory_order_acquire); }
  void Store(StrategyPtr s) { s_.store(std::move(s), std::memory_order_release); }

 private:
  std::atomic<StrategyPtr> s_;
};

class RuleSetProvider final : public cp::RuleProvider {
 public:
  using FetcherPtr = std::shared_ptr<component::resource::Fetcher<StrategyPtr>>;

  RuleSetProvider(RuleBehavior behavior, cp::RuleFormat format, StrategyPtr empty);
  // Closes the fetcher: the pull loop and the file watch stop.
  ~RuleSetProvider() override;

  // Provider. Initial and Update return the fetcher's errors unchanged.
  Task<Result<>> Initial() override;
  std::string Name() const override { return fetcher_->Name(); }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  Task<Result<>> Update() override;
  cp::VehicleType VehicleType() const override { return fetcher_->VehicleType(); }
  // RuleProvider.
  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override { return strategy_.Load()->Count(); }
  bool Match(constant::Metadata& m) const override { return strategy_.Load()->Match(m); }
  bool ShouldFindProcess() const override { return strategy_.Load()->ShouldFindProcess(); }
  bool ShouldResolveIP() const override { return strategy_.Load()->ShouldResolveIP(); }
  // The StrategyPtr in force.
  std::any Strategy() const override { return strategy_.Load(); }

  cp::RuleFormat Format() const { return format_; }
  const FetcherPtr& Fetcher() const { return fetcher_; }
  Result<> Close() { return fetcher_->Close(); }
  nlohmann::ordered_json MarshalJSON() const;

 private:
  friend std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string, RuleBehavior,
                                                             cp::RuleFormat,
                                                             std::chrono::nanoseconds,
                                                             std::shared_ptr<cp::Vehicle>,
                                                             common::ParseRuleFunc);

  RuleBehavior behavior_;
  cp::RuleFormat format_;
  StrategySlot strategy_;
  FetcherPtr fetcher_;
};

std::shared_ptr<RuleSetProvider> NewRuleSetProvider(std::string name, RuleBehavior behavior,
                                                    cp::RuleFormat format,
                                                    std::chrono::nanoseconds interval,
                                                    std::shared_ptr<cp::Vehicle> vehicle,
                                                    common::ParseRuleFunc parse);

class InlineProvider final : public cp::RuleProvider {
 public:
  InlineProvider(std::string name, RuleBehavior behavior, std::vector<std::string> payload,
                 const common::ParseRuleFunc& parse);

  Task<Result<>> Initial() override;
  std::string Name() const override { return name_; }
  cp::ProviderType Type() const override { return cp::ProviderType::Rule; }
  // Renews the update time only.
  Task<Result<>> Update() override;
  cp::VehicleType VehicleType() const override { return cp::VehicleType::Inline; }
  RuleBehavior Behavior() const override { return behavior_; }
  int Count() const override { return strategy_->Count(); }
  bool Match(constant::Metadata& m) const override { return strategy_->Match(m); }
  bool ShouldFindProcess() const override { return strategy_->ShouldFindProcess(); }
  bool ShouldResolveIP() const override { return strategy_->ShouldResolveIP(); }
  std::any Strategy() const override { return strategy_; }
  std::chrono::system_clock::time_point UpdatedAt() const {
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(updateAt_.load()));
  }
  nlohmann::ordered_json MarshalJSON() const;

 private:
  std::string name_;
  RuleBehavior behavior_;
  std::vector<std::string> payload_;
  StrategyPtr strategy_;  // complete at construction, never replaced
  std::atomic<std::chrono::system_clock::rep> updateAt_;
};

// Builds a provider from its "rule-providers" entry; `parse` parses the lines of classical sets.
Result<cp::RuleProviderPtr> ParseRuleProvider(const std::string& name,
                                              const nlohmann::ordered_json& entry,
                                              const common::ParseRuleFunc& parse);

// The "RULE-SET" rule: finds its provider by name at every match.
class RuleSet final : public common::Base {
 public:
  RuleSet(std::string providerName, std::string adapter, bool isSrc, bool noResolveIP)
      : Base(std::move(adapter)),
        name_(std::move(providerName)),
        isSrc_(isSrc),
        noResolveIP_(noResolveIP) {}

  std::pair<bool, std::string> Match(constant::Metadata& m) const override;
  std::string Payload() const override { return name_; }
  std::vector<std::string> ProviderNames() const override { return {name_}; }
  constant::RuleType RuleType() const override { return constant::RuleType::RuleSet; }
  bool ShouldFindProcess() const override;
  bool ShouldResolveIP() const override;
  // Matches a record holding only the host or only the destination address.
  bool MatchDomain(std::string_view host) const;
  bool MatchIp(const netip::Addr& ip) const;

 private:
  cp::RuleProviderPtr Find() const;

  std::string name_;
  bool isSrc_, noResolveIP_;
  bool shouldFindProcess_ = false;
};

std::shared_ptr<RuleSet> NewRuleSet(std::string_view name, std::string_view adapter, bool isSrc,
                                    bool noResolveIP);

}  // namespace veyra::rules::provider
