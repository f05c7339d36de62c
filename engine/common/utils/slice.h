// Configuration values as lists of texts.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::utils {

// A list gives each element's text form; a text gives a list of itself; anything else fails
// with "value format error, must be string or array".
Result<std::vector<std::string>> ToStringSlice(const nlohmann::ordered_json& v);

}  // namespace veyra::utils
