// The full apply of the bridge: the controller first, then the executor.
#pragma once

#include "engine/config/config.h"
#include "engine/constant/conn.h"

namespace veyra::hub {

// applyRoute, then executor::ApplyConfig.
constant::Task<void> ApplyConfig(config::ConfigPtr cfg);

// Recreates the controller servers from the configuration. The controller is not built yet:
// this seam is where it starts.
constant::Task<void> applyRoute(const config::Config& cfg);

}  // namespace veyra::hub
