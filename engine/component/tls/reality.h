// The client side of REALITY: a browser hello whose session id carries a sealed token for the
// server's key, and a server that proves itself by an HMAC in its certificate's signature. A
// server that does not is treated as the real site: a decoy request runs on the connection.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "engine/component/tls/uconn.h"

namespace veyra::component::tls {

struct RealityConfig {
  std::array<std::uint8_t, 32> PublicKey{};
  std::array<std::uint8_t, 8> ShortID{};
};

// Up to four attempts to get a hello with an X25519 share ("nil ecdheKey"), then the verified
// handshake under `ctx`; "REALITY authentication failed" when the server showed an ordinary
// valid certificate instead (the connection then belongs to the decoy).
constant::Task<Result<std::unique_ptr<UConn>>> GetRealityConn(const context::Context& ctx,
                                                              constant::StreamPtr conn,
                                                              std::string fingerprint,
                                                              const ClientConfig& cfg,
                                                              const RealityConfig& reality);

// GetRealityConn with a hello template of the caller's (tests use one-suite hellos).
constant::Task<Result<std::unique_ptr<UConn>>> RealityHandshake(
    const context::Context& ctx, constant::StreamPtr conn, HelloTemplate tmpl, std::string client,
    const ClientConfig& cfg, const RealityConfig& reality);

// What the session id seals before the tag: 1, 8, 2, the time's bits 32-39 and low 32 bits,
// the short id.
std::array<std::uint8_t, 16> RealityPlaintext(std::int64_t unixSeconds,
                                              const std::array<std::uint8_t, 8>& shortID);

}  // namespace veyra::component::tls
