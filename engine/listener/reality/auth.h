// Whether a ClientHello carries a valid REALITY proof for this server.
#pragma once

#include <chrono>
#include <optional>

#include "engine/listener/reality/conn.h"
#include "engine/listener/reality/reality.h"
#include "engine/common/tls13/tls13.h"

namespace veyra::listener::reality {

struct Auth {
  tls13::Bytes authKey;   // 32 bytes
  tls13::ByteView share;  // the client's X25519 share the handshake uses, into the hello
  tls13::Suite suite;     // the client's first supported suite
};

// Authenticated when the session id opens under a key share, the server name is one of ours,
// TLS 1.3 is offered, the client's clock is close enough (when a limit is set) and the short id
// is known. A hello without a plain X25519 share is never authenticated (no HelloRetryRequest).
std::optional<Auth> Authenticate(const ServerConfig& cfg, const ClientHello& ch,
                                 std::chrono::system_clock::time_point now);

}  // namespace veyra::listener::reality
