// Time stamps in RFC 3339 form.
#pragma once

#include <chrono>
#include <string>

namespace veyra::utils {

// Local time with the fraction of the second (up to nine digits, trailing zeros dropped, none
// when zero) and the zone offset ("Z" for UTC): 2024-05-01T10:00:00.5+02:00.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace veyra::utils
