// The TLS step of the encrypted stream transports: one choice between the standard client, a
// browser client hello and REALITY, made the same way for every transport.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/net/tls_conn.h"
#include "engine/component/ca/ca.h"
#include "engine/context/context.h"

namespace veyra::transport::vmess {

struct RealityConfig {
  std::array<std::uint8_t, 32> PublicKey{};
  std::array<std::uint8_t, 8> ShortID{};
};

// Read only; filled by the caller.
struct TLSConfig {
  std::string Host;  // SNI, and the name checked unless verification is off
  bool SkipCertVerify = false;
  std::string FingerPrint;  // SHA-256 pin of the server certificate (hex, colons allowed)
  std::string ClientFingerprint;
  std::vector<std::string> NextProtos;  // ALPN of the standard client
  bool MinVersionTLS12 = false;
  std::optional<RealityConfig> Reality;
  bool WebsocketHello = false;  // a browser hello then offers exactly "http/1.1"
};

// Whether a fingerprint name can serve: "none", empty or an unknown name mean the standard client
// (the lookup warns about an unknown one); REALITY needs a known profile ("unknown client
// fingerprint", "REALITY needs a client fingerprint, please set a client-fingerprint").
Result<void> CheckClientHello(const std::string& clientFingerprint, bool reality);

// Client settings over the shared trust store with the pin; "skip" without a pin accepts any
// certificate (a pin is always checked). Errors of the pin text are returned unchanged.
Result<component::ca::TLSConfig> ClientTLSSettings(bool skipCertVerify,
                                                   const std::string& fingerprint,
                                                   bool minTLS12 = false);

// A standard client over `conn` with `settings`, the handshake run under `ctx` (its end closes
// the connection and is the error). On failure the connection is closed with the client.
constant::Task<Result<std::unique_ptr<net::TlsConn>>> TLSClientHandshake(
    const context::Context& ctx, constant::StreamPtr conn, const component::ca::TLSConfig& settings,
    const std::string& serverName, const std::vector<std::string>& alpn);

// Wraps `conn` in the TLS client `cfg` chooses (the standard client, a browser hello or
// REALITY) and completes its handshake under `ctx`. Settings errors come before any byte is sent.
constant::Task<Result<constant::StreamPtr>> StreamTLSConn(const context::Context& ctx,
                                                          constant::StreamPtr conn,
                                                          const TLSConfig& cfg);

// The application protocol a TLS stream made here agreed on; empty when none.
std::string NegotiatedProtocol(constant::Stream& s);

}  // namespace veyra::transport::vmess
