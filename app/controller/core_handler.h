// The app's typed engine API: each operation sends one action through a CoreTransport with its
// fixed name, result kind and time-out, and turns the reply into the app's records. No other
// part of the app names an action. A time-out never raises: it yields the reading of the default
// value; a reply of the wrong shape fails the operation with the reading error.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/core_service.h"
#include "app/model/app_state.h"
#include "app/model/bridge.h"
#include "app/model/engine_views.h"

namespace veyra::app::controller {

// The engine's proxy map as the ordered group list: "GLOBAL" first, then the groups its "all"
// names, each with its members' entries (names without an entry dropped). The empty text, null
// or {} give an empty list; a non-empty map without "GLOBAL" fails.
Result<std::vector<model::Group>> ReadGroupList(const std::string& reply);
// The engine's provider list; the empty text gives an empty list.
Result<std::vector<model::ExternalProvider>> ReadExternalProviders(const std::string& reply);
// {"up", "down"} in bytes (absent: 0), stamped now; the empty text gives a zero sample.
Result<model::TrafficSample> ReadTrafficSample(const std::string& reply);

class CoreHandler {
 public:
  static constexpr Millis kProxiesTimeout{5000};
  static constexpr Millis kDelayTimeout{6000};
  static constexpr std::int64_t kEngineDelayLimit = 5000;  // the engine's own limit, ms
  static constexpr Millis kProviderUpdateTimeout{60000};
  static constexpr Millis kConfigTimeout{120000};

  // The process's one handler over CoreService::instance().
  static CoreHandler& instance();
  explicit CoreHandler(CoreTransport& service) : service_(service) {}

  // Read on a worker thread; copies in and out.
  QCoro::Task<Result<std::vector<model::Group>>> getProxies();
  QCoro::Task<Result<std::vector<model::ExternalProvider>>> getExternalProviders();
  QCoro::Task<Result<std::optional<model::ExternalProvider>>> getExternalProvider(std::string name);
  // The empty text on success, else the engine's error text.
  QCoro::Task<std::string> updateExternalProvider(std::string name);
  QCoro::Task<std::string> sideLoadExternalProvider(std::string name, std::string content);
  QCoro::Task<std::string> changeProxy(model::ChangeProxyParams params);
  // -1 when the test failed or no answer came within 6 s.
  QCoro::Task<Result<model::Delay>> asyncTestDelay(std::string testUrl, std::string proxyName);
  // Bytes in use by the engine; 0 without an answer.
  QCoro::Task<Result<std::int64_t>> getMemory();
  QCoro::Task<std::string> validateConfig(std::string config);
  QCoro::Task<std::string> updateConfig(model::UpdateConfigParams params);
  // `homeDirectory`: the app's home (AppPaths), sent once the geo files are in it.
  QCoro::Task<bool> initVorne(std::string homeDirectory);
  QCoro::Task<bool> setState(model::CoreState state);
  QCoro::Task<bool> getIsInit();
  QCoro::Task<bool> startListener();
  QCoro::Task<bool> stopListener();
  // Callers of these five do not wait for them.
  QCoro::Task<> startLog();
  QCoro::Task<> stopLog();
  QCoro::Task<> resetTraffic();
  QCoro::Task<> closeConnections();
  QCoro::Task<> forceGc();
  QCoro::Task<Result<model::TrafficSample>> getTraffic();
  QCoro::Task<Result<model::TrafficSample>> getTotalTraffic();

  // The engine process rather than the engine.
  QCoro::Task<bool> waitForCoreServer() { return service_.waitForCoreServer(); }
  QCoro::Task<bool> stopCoreProcess() { return service_.stopCoreProcess(); }
  QCoro::Task<bool> close() { return service_.close(); }

 private:
  QCoro::Task<std::string> Text(model::ActionMethod method, CoreTransport::Json data = nullptr,
                                std::optional<Millis> timeout = std::nullopt);
  QCoro::Task<bool> Bool(model::ActionMethod method, CoreTransport::Json data = nullptr);

  CoreTransport& service_;
};

}  // namespace veyra::app::controller
