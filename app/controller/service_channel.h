// The method channel "vpn" between the app and the platform's VPN service: calls from the app
// to the platform ("start", "stop", "resolverProcess", "setProtect") and one handler for the
// platform's calls to the app. Linux has no platform side; tests use testing/fake_service_channel.h.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace veyra::app::controller {

class ServiceChannel {
 public:
  using Json = nlohmann::ordered_json;
  // A call from the platform: its method and argument; yields the reply (null for none).
  using Handler = std::function<QCoro::Task<Json>(std::string method, Json argument)>;

  static constexpr const char* kName = "vpn";

  virtual ~ServiceChannel() = default;
  // Yields the platform's reply (null for none).
  virtual QCoro::Task<Json> invokeMethod(std::string method, Json arguments = nullptr) = 0;
  virtual void setMethodCallHandler(Handler handler) = 0;
};

}  // namespace veyra::app::controller
