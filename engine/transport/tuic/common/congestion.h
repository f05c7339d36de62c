// Congestion controllers chosen by name for a new QUIC connection.
#pragma once

#include <string_view>

#include "engine/common/quic/connection.h"

namespace veyra::transport::tuic::common {

// The controller `name` names for datagrams of `packetSize` bytes and an initial window of
// `window` packets (0: 32); null for any other name, which keeps the connection's own.
// Names are compared exactly.
quic::CongestionControlPtr NewCongestionController(std::string_view name,
                                                   quic::ByteCount packetSize, int window);

// Installs it on `conn`, whose initial packet size is `packetSize`.
void SetCongestionController(quic::Connection& conn, std::string_view name,
                             quic::ByteCount packetSize, int window);

}  // namespace veyra::transport::tuic::common
