// TLS certificates for inbound servers: a PEM pair given as text or as files, or a throw-away
// self-signed pair.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/error.h"

namespace veyra::net {

// Turns a configured path into a usable one.
class Path {
 public:
  virtual ~Path() = default;
  virtual std::string Resolve(std::string_view path) const = 0;
};

// Relative paths under the engine's home directory.
const Path& HomePath();

// A loaded pair, checked to belong together; PEM text ready for an ssl::context.
struct Certificate {
  std::string CertificatePEM;  // the chain, leaf first
  std::string PrivateKeyPEM;
};

// Both texts empty: a new self-signed RSA-2048 pair (serial 1, empty subject and issuer, valid
// from an hour ago for ten years). Else the texts as PEM, else as files resolved by `path`.
Result<Certificate> ParseCert(std::string_view certificate, std::string_view key,
                              const Path& path = HomePath());

}  // namespace veyra::net
