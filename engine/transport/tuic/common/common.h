// What both TUIC versions, their clients and the server share: the relay mode and the client
// errors.
#pragma once

#include <cstdint>

#include "engine/common/errors/error.h"

namespace veyra::transport::tuic::common {

// How UDP packets travel: each on a unidirectional stream of its own, or in QUIC datagrams.
enum class UdpRelayMode : std::uint8_t { kQuic = 0, kNative = 1 };

// "tuic: too many open streams"; the pool retries with a fresh client on this identity.
const Error& ErrTooManyOpenStreams();
// "tuic: client closed"
const Error& ErrClientClosed();

// The connection ended below TUIC: idle or handshake time-out, stateless reset, or the peer's
// stream limit on an open. Only these bring a client's connection down.
bool IsNetworkError(const Error& e);

}  // namespace veyra::transport::tuic::common
