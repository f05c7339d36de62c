// The service entry of the engine inside the app's process, as a platform's VPN service starts
// it: the library loaded, the settings read, the "vpn" channel served, and with "quick" the
// engine quick-started and the platform told to start its VPN. Nothing of the desktop app calls
// it.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/controller/app_startup.h"
#include "app/controller/core_handler.h"
#include "app/controller/global_state.h"
#include "app/controller/native_core_service.h"
#include "app/controller/service_channel.h"
#include "app/controller/service_channel_handler.h"

namespace veyra::app::controller {

// The name under which a main app's action port would be registered; no part of this app
// registers it.
inline constexpr const char* kMainPortName = "veyraMainIsolate";

struct ServiceOptions {
  ServiceChannel* channel = nullptr;       // required
  GlobalState* state = nullptr;            // GlobalState::instance() when none
  model::PreferenceStore* store = nullptr;  // the home directory's preferences when none
  std::string libraryPath;                 // NativeCoreService::load's search when empty
  std::string home;                        // AppPaths when empty
  AssetReader assets;                      // appAssetReader() when empty
  std::string appVersion;                  // the application's version when empty
  std::function<void(int)> exit = [](int status) { std::exit(status); };
};

// What a running service holds.
class VpnService {
 public:
  // Closes its ports and detaches the message port (the engine keeps running).
  ~VpnService();
  NativeCoreService& native() { return *native_; }
  ServiceChannelHandler& handler() { return *handler_; }
  std::int64_t invokePort() const { return invokePort_; }

 private:
  friend QCoro::Task<Result<std::shared_ptr<VpnService>>> runService(std::vector<std::string>,
                                                                    ServiceOptions);
  std::unique_ptr<NativeCoreService> native_;
  std::unique_ptr<CoreHandler> core_;
  std::unique_ptr<ServiceChannelHandler> handler_;
  std::unique_ptr<PreferencesStore> ownStore_;
  std::int64_t invokePort_ = 0;
  std::int64_t actionPort_ = 0;
  std::int64_t messagePort_ = 0;
};

// `args` holding "quick" quick-starts the engine. A library that cannot be opened or lacks a
// function fails with the loader's error. A quick start the engine refuses sends "stop", logs
// the error and exits with status 1 (then fails with the error when the exit returns).
QCoro::Task<Result<std::shared_ptr<VpnService>>> runService(std::vector<std::string> args,
                                                           ServiceOptions options);

// One message of the invoke port (an InvokeMessage's JSON text): "protect" sends "setProtect"
// {"fd"} and then acknowledges the id; "process" asks "resolverProcess" and answers the id with
// the process text ("" for none). Texts that do not read are logged.
QCoro::Task<> handleInvokeMessage(std::string text, ServiceChannel& channel,
                                  std::function<void(const std::string& id)> setFdMap,
                                  std::function<void(const model::ProcessMapItem&)> setProcessMap);

}  // namespace veyra::app::controller
