// The SNTP client exchange (RFC 4330): the 48-byte request and the checks an answer must pass
// before its times are believed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>

#include "engine/common/errors/error.h"

namespace veyra::ntp {

using Time = std::chrono::system_clock::time_point;

constexpr std::size_t kPacketSize = 48;

// 64-bit NTP timestamp: seconds since 1900 in the high half, the fraction in the low half.
std::uint64_t ToNTP(Time t);
Time FromNTP(std::uint64_t ts);

// A version-4 client request whose transmit field holds `sent`.
std::array<std::uint8_t, kPacketSize> Request(Time sent);

struct Answer {
  Time Receive;   // server receive time
  Time Transmit;  // server transmit time
  int Stratum = 0;
  // NTP time minus the client's clock: ((receive - sent) + (transmit - received)) / 2.
  std::chrono::nanoseconds Offset{0};
};

// Checks `wire` as the answer to the request sent at `sent` (its transmit field echoed as
// originate), received at `received`: server mode, stratum 1-15, no alarm leap indicator, a
// transmit time set.
Result<Answer> ParseAnswer(std::span<const std::uint8_t> wire, Time sent, Time received);

}  // namespace veyra::ntp
