// Port hopping for the client: the HopConn hook on the Hysteria transport's hopping connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/transport/hysteria2/config.h"

namespace veyra::transport::hysteria2 {

using HopConnFunc = decltype(ClientConfig::HopConn);

// A hook that opens, at each connect, a hopping connection towards the server address it is
// given: the IP address stays, and every `interval` a new socket (opened by `listen`) takes
// over, sending to a port of `ports` drawn uniformly. Hops after the first socket open theirs
// under a background context, since the dial that connected may be long over.
HopConnFunc NewHopConn(std::vector<std::uint16_t> ports, std::chrono::nanoseconds interval,
                       decltype(ClientConfig::ListenPacket) listen);

// The list in the hopping connection's form: ascending runs as "low-high", joined by ",".
std::string PortsText(const std::vector<std::uint16_t>& ports);

}  // namespace veyra::transport::hysteria2
