// Whole-file reads with the errors the engine reports ("open <path>: <cause>").
#pragma once

#include <string>

#include "engine/common/errors/error.h"

namespace veyra::utils {

// The file's bytes; "open %s: %w" or "read %s: %w" around the system error.
Result<std::string> ReadFile(const std::string& path);

}  // namespace veyra::utils
