// Turns one entry of a proxy list (a configuration map) into a wrapped outbound.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "engine/constant/adapters.h"

namespace veyra::adapter {

// The entry's "type" picks the option record and constructor; the mapping is not changed.
Result<constant::ProxyPtr> ParseProxy(const nlohmann::ordered_json& mapping);

}  // namespace veyra::adapter
