// The app's side of the "vpn" channel in the service process: "gc" sends forceGc, "started" and
// "dnsChanged" reach the registered listeners, "getStartForegroundParams" asks the parameter
// provider; every other method does nothing. Every reply but the provider's is null.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/core_handler.h"
#include "app/controller/service_channel.h"

namespace veyra::app::controller {

struct VpnServiceListener {
  std::function<QCoro::Task<>(std::int64_t fd)> onStarted;
  std::function<void(const std::string& servers)> onDnsChanged;
};

class ServiceChannelHandler {
 public:
  using Json = ServiceChannel::Json;

  // Installs itself as the channel's handler.
  ServiceChannelHandler(ServiceChannel& channel, CoreHandler& core);
  ServiceChannelHandler(const ServiceChannelHandler&) = delete;
  ServiceChannelHandler& operator=(const ServiceChannelHandler&) = delete;

  void addListener(VpnServiceListener listener) { listeners_.push_back(std::move(listener)); }
  // The foreground notification's parameters (a JSON text).
  void setForegroundParamsProvider(std::function<std::string()> provider) {
    foregroundParams_ = std::move(provider);
  }

  QCoro::Task<Json> handle(std::string method, Json argument);

 private:
  CoreHandler& core_;
  std::vector<VpnServiceListener> listeners_;
  std::function<std::string()> foregroundParams_;
};

}  // namespace veyra::app::controller
