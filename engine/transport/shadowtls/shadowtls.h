// The ShadowTLS client (versions 1 to 3): a TLS handshake with the disguise site through the
// ShadowTLS server, then the inner protocol's bytes, raw (v1), in ApplicationData records (v2) or
// in HMAC-tagged frames (v3).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace veyra::transport::shadowtls {

struct ShadowTLSOption {
  std::string Password;
  std::string Host;               // SNI of the disguise site, checked unless skipped
  std::string Fingerprint;        // certificate pin, hex
  std::string ClientFingerprint;  // browser hello profile; empty, "none" or unknown: the default
  bool SkipCertVerify = false;
  int Version = 2;
};

// Runs the handshake over `conn` under `ctx` and returns the stream that carries the inner
// protocol. On failure `conn` is closed.
constant::Task<Result<constant::StreamPtr>> NewShadowTLS(const context::Context& ctx,
                                                         constant::StreamPtr conn,
                                                         const ShadowTLSOption& option);

// The client's stream once its handshake is done (v3: the running HMACs start from
// `serverRandom`; v2: `v2Tag` starts the first record sent). For the fuzz target and tests.
constant::StreamPtr NewDataConn(constant::StreamPtr up, int version, std::string_view password,
                                std::span<const std::uint8_t> serverRandom,
                                std::span<const std::uint8_t> v2Tag);

}  // namespace veyra::transport::shadowtls
