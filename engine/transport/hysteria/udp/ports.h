// Port-hopping lists: decimal ports and ranges ("low-high", either order) separated by commas.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::transport::hysteria::udp {

// Every port of `s` in order, duplicates kept. A range that is not two valid ports fails with
// "invalid port range"; any other bad entry, or no port at all, with "invalid port".
Result<std::vector<std::uint16_t>> ParsePorts(std::string_view s);

}  // namespace veyra::transport::hysteria::udp
