// The engine inside this process: libvorne.so loaded with QLibrary, its functions resolved by
// name on first use, its posted texts received on NativePorts. Each call that expects a posted
// reply opens a port, completes with the first text that arrives and closes the port. Used on
// the UI thread only.
#pragma once

#include <qcoro/qcorotask.h>

#include <QLibrary>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/controller/clock.h"
#include "app/controller/core_transport.h"
#include "app/model/app_state.h"
#include "app/model/bridge.h"
#include "engine/common/errors/error.h"

namespace veyra::app::controller {

// A library function that cannot be found: the loader's error text.
class NativeLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry per library function, each looked up the first time it is used.
class NativeCoreBinding {
 public:
  explicit NativeCoreBinding(QLibrary& library) : library_(library) {}
  // Throws NativeLoadError when the library has no such symbol.
  template <class F>
  F* get(const char* name) {
    return reinterpret_cast<F*>(resolve(name));
  }

 private:
  QFunctionPointer resolve(const char* name);
  QLibrary& library_;
  std::map<std::string, QFunctionPointer, std::less<>> entries_;
};

class NativeCoreService final : public CoreTransport {
 public:
  static constexpr const char* kLibraryName = "libvorne.so";

  // Opens `path` (empty: the library beside the executable, else the one the loader finds by
  // name), then calls "initNativeApiBridge" with the port poster. The loader's error otherwise.
  static Result<std::unique_ptr<NativeCoreService>> load(const std::string& path = {},
                                                         Clock* clock = nullptr);
  ~NativeCoreService() override;

  // "" on success, else the engine's error.
  QCoro::Task<std::string> quickStart(std::string homeDirectory, model::UpdateConfigParams params,
                                      model::CoreState state);
  // The result line of one action line.
  QCoro::Task<std::string> invokeAction(std::string action);
  void attachMessagePort(std::int64_t port);
  void attachInvokePort(std::int64_t port);
  void startListener();
  Result<model::AndroidVpnOptions> getAndroidVpnOptions();
  std::string getCurrentProfileName();
  // The empty text gives a zero sample.
  Result<model::TrafficSample> getTraffic();
  // When the TUN inbound started on `fd`; none when it could not.
  std::optional<model::DateTime> startTun(int fd);
  void updateDns(const std::string& servers);
  void setFdMap(const std::string& id);
  void setProcessMap(const model::ProcessMapItem& item);

  // CoreTransport: actions through "invokeAction", with the socket link's time-outs.
  QCoro::Task<Json> sendAction(ResultKind kind, model::ActionMethod method, Json data = nullptr,
                               std::optional<Millis> timeout = std::nullopt,
                               std::optional<Json> onTimeout = std::nullopt) override;
  QCoro::Task<bool> waitForCoreServer() override { co_return true; }
  QCoro::Task<bool> stopCoreProcess() override { co_return true; }
  QCoro::Task<bool> close() override { co_return true; }

  // The library's functions, for a caller that needs one as it is.
  NativeCoreBinding& binding() { return binding_; }

 private:
  NativeCoreService(std::unique_ptr<QLibrary> library, Clock& clock);
  // Opens a reply port, hands it to `send` and yields its first text (none at the time-out).
  QCoro::Task<std::optional<std::string>> reply(std::function<void(std::int64_t)> send,
                                                std::optional<Millis> timeout);
  // A text the library returned, copied and handed back.
  std::string take(char* text);

  std::unique_ptr<QLibrary> library_;
  NativeCoreBinding binding_;
  Clock& clock_;
};

}  // namespace veyra::app::controller
