// The provider over a fixed list of proxies that already exist: a group's own members, or the
// list behind the built-in GLOBAL group. Also the JSON view every provider of this package writes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/provider/health_check.h"
#include "engine/adapter/provider/subscription_info.h"
#include "engine/common/errors/error.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"

namespace veyra::adapter::provider {

// A proxy provider of this package: the interface plus its JSON view.
class JSONProvider : public constant::provider::ProxyProvider {
 public:
  // {"name", "type": "Proxy", "vehicleType", "proxies", "testUrl", "expectedStatus",
  //  "updatedAt", "subscriptionInfo" (only when known)}.
  virtual Result<std::string> MarshalJSON() const = 0;
};

// The JSON view of any provider made here; "provider %s has no JSON view" for one made
// elsewhere.
Result<std::string> MarshalJSON(const constant::provider::ProxyProvider& p);

// The JSON view from its parts. `updatedAt` of the default time point is written as the zero
// time, "0001-01-01T00:00:00Z".
Result<std::string> ProviderJSON(const std::string& name, constant::provider::VehicleType vehicle,
                                 const std::vector<constant::ProxyPtr>& proxies,
                                 const HealthCheck& hc,
                                 std::chrono::system_clock::time_point updatedAt,
                                 const std::optional<SubscriptionInfo>& info);

class CompatibleProvider final : public JSONProvider {
 public:
  CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                     std::shared_ptr<provider::HealthCheck> hc);
  // The last holder gone: the health check's timer and running tests end.
  ~CompatibleProvider() override;

  // One check run when the health check has both an interval and a URL.
  constant::Task<Result<>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  // Nothing to reload.
  constant::Task<Result<>> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  constant::Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override { return hc_->URL(); }
  std::vector<constant::ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(const std::string& url,
                               const utils::IntRanges<std::uint16_t>& expectedStatus,
                               const std::string& filter, unsigned interval) override;
  void Touch() override { hc_->touch(); }
  std::uint32_t Version() const override { return 0; }
  Result<std::string> MarshalJSON() const override;

  const std::shared_ptr<provider::HealthCheck>& GetHealthCheck() const { return hc_; }

 private:
  std::string name_;
  std::vector<constant::ProxyPtr> proxies_;
  std::shared_ptr<provider::HealthCheck> hc_;
};

// "provider need one proxy at least" for an empty list. The health check was made over the same
// list by the caller; its timer starts here when its interval is not zero.
Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(
    std::string name, std::vector<constant::ProxyPtr> proxies, std::shared_ptr<HealthCheck> hc);

}  // namespace veyra::adapter::provider
