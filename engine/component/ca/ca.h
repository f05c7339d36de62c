// The engine's one trust store and the TLS client settings built on it. Every client context
// made here shares the current store: certificates added later reach it, a reset gives later
// contexts a new store and leaves older ones on the old. A pinned context trusts exactly the
// servers that present a certificate with the pinned SHA-256 digest, whatever their name.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/common/errors/error.h"

namespace boost::asio::ssl {
class context;
}

namespace veyra::component::ca {

using TLSConfig = std::shared_ptr<boost::asio::ssl::context>;

// PEM text (every certificate block that parses) or one DER certificate. "certificate is
// empty", "add certificate failed"; a failure leaves the store as it was.
Result<void> AddCertificate(std::string_view certificate);
// A fresh store (system roots unless DISABLE_SYSTEM_CA); earlier additions are dropped.
void ResetCertificate();
// Identifies the shared store: it changes only when ResetCertificate swaps the store, so a
// context kept for reuse is current while this stays the same.
const void* CertPoolIdentity();

// Completes `config` (a new client context when null) with peer verification against the
// shared store, or against the roots of `caFile` (resolved under the home directory) or
// `caText` when given (the file wins); a fingerprint pins the server instead. The caller sets
// the server name to check on each connection.
Result<TLSConfig> GetTLSConfig(TLSConfig config = nullptr, std::string_view fingerprint = {},
                               std::string_view caFile = {}, std::string_view caText = {});
// The shared store, no pin.
TLSConfig GetGlobalTLSConfig(TLSConfig config = nullptr);
Result<TLSConfig> GetSpecifiedFingerprintTLSConfig(TLSConfig config, std::string_view fingerprint);

// 64 hexadecimal digits in either case, colons anywhere, white space around ignored.
Result<std::array<std::uint8_t, 32>> ConvertFingerprint(std::string_view fingerprint);

// The environment switches' reading: true for "1", "t", "T", "TRUE", "true", "True".
bool ParseSwitch(std::string_view text);

}  // namespace veyra::component::ca
