// The JSON tree of a Metadata, for records that embed it.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/constant/metadata.h"

namespace veyra::constant {

nlohmann::ordered_json MetadataToJson(const Metadata& m);

}  // namespace veyra::constant
