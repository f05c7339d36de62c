// Proxy providers built from the configuration's "proxy-providers" entries: the set provider
// (a local file or a download, kept current by the content fetcher) and the inline provider
// (proxy maps given in the entry itself).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/health_check.h"
#include "engine/adapter/provider/parser.h"
#include "engine/adapter/provider/subscription_info.h"
#include "engine/component/resource/fetcher.h"

namespace veyra::adapter::provider {

using ProxyList = std::vector<constant::ProxyPtr>;
using ProxyFetcher = component::resource::Fetcher<ProxyList>;

namespace detail {
struct proxySetProvider;
}  // namespace detail

// The handle the engine holds; releasing the last one closes the health check and the fetcher.
// Tasks of the provider hold only its inner record, never the handle.
class ProxySetProvider final : public JSONProvider {
 public:
  explicit ProxySetProvider(std::shared_ptr<detail::proxySetProvider> p);
  ~ProxySetProvider() override;

  // The local copy or one download, then the pull loop or file watch; then the stored usage
  // text, and the connections through this provider are closed.
  constant::Task<Result<>> Initial() override;
  std::string Name() const override;
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  // Reads the vehicle now; unchanged content (or 304) only refreshes the update time.
  constant::Task<Result<>> Update() override;
  constant::provider::VehicleType VehicleType() const override;
  int Count() const override;
  constant::Task<void> HealthCheck() override;
  std::string HealthCheckURL() const override;
  std::vector<constant::ProxyPtr> Proxies() const override;
  void RegisterHealthCheckTask(const std::string& url,
                               const utils::IntRanges<std::uint16_t>& expectedStatus,
                               const std::string& filter, unsigned interval) override;
  void Touch() override;
  std::uint32_t Version() const override;
  Result<std::string> MarshalJSON() const override;

  // For side updates and the engine's listing of providers.
  const std::shared_ptr<ProxyFetcher>& Fetcher() const;
  const std::shared_ptr<constant::provider::Vehicle>& Vehicle() const;
  std::optional<SubscriptionInfo> GetSubscriptionInfo() const;
  const std::shared_ptr<provider::HealthCheck>& GetHealthCheck() const;

 private:
  std::shared_ptr<detail::proxySetProvider> p_;
};

// Never fails. The health check's timer starts here when its interval is not zero; an HTTP
// vehicle gets the usage hook ("subscription-userinfo" of every response, stored in the cache
// file under the provider's name).
Result<std::shared_ptr<ProxySetProvider>> NewProxySetProvider(
    std::string name, std::chrono::nanoseconds interval, ProxiesParser parser,
    std::shared_ptr<constant::provider::Vehicle> vehicle, std::shared_ptr<HealthCheck> hc);

class InlineProvider final : public JSONProvider {
 public:
  InlineProvider(std::string name, ProxyList proxies, std::shared_ptr<provider::HealthCheck> hc);
  ~InlineProvider() override;

  constant::Task<Result<>> Initial() override;
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  // Only the update time changes; the payload is not read again.
  constant::Task<Result<>> Update() override;
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Inline;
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
  ProxyList proxies_;
  std::shared_ptr<provider::HealthCheck> hc_;
  std::atomic<std::chrono::system_clock::time_point> updateAt_;
};

// The payload goes through the parser as a YAML document {"proxies": payload}, so filters and
// overrides apply; its errors are returned unchanged.
Result<std::shared_ptr<InlineProvider>> NewInlineProvider(
    std::string name, const std::vector<nlohmann::ordered_json>& payload,
    const ProxiesParser& parser, std::shared_ptr<HealthCheck> hc);

// The provider of one "proxy-providers" entry: "type" "file", "http" or "inline" (else
// "unsupport vehicle type: %s"). A "path" of a file or http provider must lie inside the home
// directory ("path is not subpath of home directory: %s", unless SKIP_SAFE_PATH_CHECK); an http
// provider without one keeps its copy at <home>/proxies/<md5 of url>.
Result<constant::provider::ProxyProviderPtr> ParseProxyProvider(
    const std::string& name, const nlohmann::ordered_json& mapping);

}  // namespace veyra::adapter::provider
