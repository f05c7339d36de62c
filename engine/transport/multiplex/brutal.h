// Fixed-rate congestion control on the TCP socket under a connection: TCP_CONGESTION "brutal"
// and TCP_BRUTAL_PARAMS {rate, gain 20}. Without the kernel module the socket keeps its default
// controller and one warning is logged.
#pragma once

#include <cstdint>

#include "engine/constant/conn.h"

namespace veyra::transport::multiplex {

inline constexpr int kTcpBrutalParams = 23301;
inline constexpr std::uint32_t kBrutalGain = 20;  // tenths

// The socket of the first layer at or under `s` that is a plain TCP socket, else -1.
int SocketUnder(constant::Stream& s);
// Sets the controller on `fd` with `rate` bytes/s. False (after the warning) when unavailable.
bool SetBrutal(int fd, std::uint64_t rate);

}  // namespace veyra::transport::multiplex
