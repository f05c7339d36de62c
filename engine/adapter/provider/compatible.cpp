/*
 * Serves a proxy list that does not change after construction and leaves testing to a shared
 * health check, to which the provider forwards its calls. The factory refuses an empty list and
 * starts the check's timer; the destructor closes the check. ProviderJSON builds the JSON view
 * from plain parts, so it needs no particular provider class.
 */
#include "engine/adapter/provider/compatible.h"

#include <nlohmann/json.hpp>

#include "engine/common/errors/gofmt.h"
#include "engine/common/utils/timefmt.h"

namespace veyra::adapter::provider {

namespace {
using Json = nlohmann::ordered_json;
}  // namespace

Result<std::string> ProviderJSON(const std::string& name, constant::provider::VehicleType vehicle,
                                 const std::vector<constant::ProxyPtr>& proxies,
                                 const HealthCheck& hc,
                                 std::chrono::system_clock::time_point updatedAt,
                                 const std::optional<SubscriptionInfo>& info) {
  Json list = Json::array();
  for (const auto& p : proxies) {
    auto text = p->MarshalJSON();
    if (!text) return Unexpected(text.error());
    // Each view is parsed back so that it is nested as an object, not as a quoted string. The
    // false argument turns exceptions off: bad text gives a discarded value, and one such proxy
    // fails the whole view.
    auto j = Json::parse(*text, nullptr, false);
    if (j.is_discarded()) return Unexpected(Errorf("proxy %s: bad JSON view", p->Name()));
    list.push_back(std::move(j));
  }
  Json out;
  out["name"] = name;
  out["type"] = "Proxy";
  out["vehicleType"] = std::string(constant::provider::ToString(vehicle));
  out["proxies"] = std::move(list);
  out["testUrl"] = hc.URL();
  out["expectedStatus"] = hc.ExpectedStatus().String();
  out["updatedAt"] = updatedAt == std::chrono::system_clock::time_point{}
                         ? std::string("0001-01-01T00:00:00Z")
                         : utils::FormatRFC3339Nano(updatedAt);
  if (info) out["subscriptionInfo"] = *info;
  return out.dump();
}

Result<std::string> MarshalJSON(const constant::provider::ProxyProvider& p) {
  // The pointer form of the cast gives null for another provider class, where the reference form
  // would throw.
  if (auto* j = dynamic_cast<const JSONProvider*>(&p)) return j->MarshalJSON();
  return Unexpected(Errorf("provider %s has no JSON view", p.Name()));
}

CompatibleProvider::CompatibleProvider(std::string name, std::vector<constant::ProxyPtr> proxies,
                                       std::shared_ptr<provider::HealthCheck> hc)
    : name_(std::move(name)), proxies_(std::move(proxies)), hc_(std::move(hc)) {}

// Others may still hold the health check, so letting go of the pointer alone might not stop it.
CompatibleProvider::~CompatibleProvider() { hc_->Close(); }

constant::Task<Result<>> CompatibleProvider::Initial() {
  // The copy lives in the coroutine frame and keeps the health check alive if the provider is
  // destroyed while the run is suspended. Nothing after the co_await touches a member.
  auto hc = hc_;
  if (hc->Interval().count() != 0 && !hc->URL().empty()) co_await hc->check();
  co_return Result<>{};
}

constant::Task<Result<>> CompatibleProvider::Update() { co_return Result<>{}; }

constant::Task<void> CompatibleProvider::HealthCheck() {
  // Held for the same reason as in Initial, but this run does not depend on an interval or URL
  // being set.
  auto hc = hc_;
  co_await hc->check();
}

void CompatibleProvider::RegisterHealthCheckTask(
    const std::string& url, const utils::IntRanges<std::uint16_t>& expectedStatus,
    const std::string& filter, unsigned interval) {
  hc_->registerHealthCheckTask(url, expectedStatus, filter, interval);
}

Result<std::string> CompatibleProvider::MarshalJSON() const {
  // The empty time is written as the zero time, and without subscription info that key is left
  // out.
  return ProviderJSON(name_, VehicleType(), proxies_, *hc_, {}, std::nullopt);
}

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(
    std::string name, std::vector<constant::ProxyPtr> proxies,
    std::shared_ptr<provider::HealthCheck> hc) {
  // Checked before the timer starts, so a refused list leaves nothing running.
  if (proxies.empty()) return Unexpected("provider need one proxy at least");
  if (hc->Interval().count() != 0) hc->StartProcess();
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

}  // namespace veyra::adapter::provider
