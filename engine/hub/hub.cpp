#include "engine/hub/hub.h"

#include "engine/hub/executor.h"

namespace veyra::hub {

constant::Task<void> applyRoute(const config::Config&) {
  // The controller server (UI directory, addresses, secret, TLS pair, CORS) is recreated here
  // once it exists.
  co_return;
}

constant::Task<void> ApplyConfig(config::ConfigPtr cfg) {
  co_await applyRoute(*cfg);
  co_await executor::ApplyConfig(std::move(cfg));
}

}  // namespace veyra::hub
