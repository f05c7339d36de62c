// The full apply of the bridge: the controller first, then the executor.
#pragma once

#include "engine/config/config.h"
#include "engine/constant/conn.h"

namespace veyra::hub {

// applyRoute, then executor::ApplyConfig.
constant::Task<void> ApplyConfig(config::ConfigPtr cfg);

// Recreates the controller servers (addresses, secret, TLS pair, CORS, UI directory).
constant::Task<void> applyRoute(const config::Config& cfg);

}  // namespace veyra::hub
