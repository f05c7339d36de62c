// What both TUIC versions, their clients and the server share: the relay mode, the client
// errors and the streams' send buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/common/errors/error.h"

namespace veyra::transport::tuic::common {

// How UDP packets travel: each on a unidirectional stream of its own, or in QUIC datagrams.
enum class UdpRelayMode : std::uint8_t { kQuic = 0, kNative = 1 };

// A stream's unacknowledged bytes at either end, above the peer's largest stream window (15 MiB
// by default): a loss holds them from its packet on until its repair is acknowledged, two round
// trips or more, so at 4 MiB this, not the window, held one stream on a lossy 40 ms path to
// ~30 MB/s.
inline constexpr std::size_t kStreamSendBuffer = 16 << 20;

// "tuic: too many open streams"; the pool retries with a fresh client on this identity.
const Error& ErrTooManyOpenStreams();
// "tuic: client closed"
const Error& ErrClientClosed();

// The connection ended below TUIC: idle or handshake time-out, stateless reset, or the peer's
// stream limit on an open. Only these bring a client's connection down.
bool IsNetworkError(const Error& e);

}  // namespace veyra::transport::tuic::common
