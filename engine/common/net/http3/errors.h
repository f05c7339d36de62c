// HTTP/3 error codes and the error a stream or connection ends with when one of them is sent
// or received.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/errors/error.h"

namespace veyra::net::http3 {

// The application error codes of HTTP/3.
enum class Code : std::uint64_t {
  kNoError = 0x100,
  kGeneralProtocolError = 0x101,
  kInternalError = 0x102,
  kStreamCreationError = 0x103,
  kClosedCriticalStream = 0x104,
  kFrameUnexpected = 0x105,
  kFrameError = 0x106,
  kExcessiveLoad = 0x107,
  kIdError = 0x108,
  kSettingsError = 0x109,
  kMissingSettings = 0x10a,
  kRequestRejected = 0x10b,
  kRequestCancelled = 0x10c,
  kRequestIncomplete = 0x10d,
  kMessageError = 0x10e,
  kConnectError = 0x10f,
  kVersionFallback = 0x110,
};

// The payload of errors of this package (Error::As<H3Error>()).
struct H3Error {
  std::uint64_t code = 0;
  bool remote = false;  // the peer ended it with this code
  // A request the server did not process (GOAWAY below its ID, H3_REQUEST_REJECTED): it may
  // be sent again on another connection.
  bool Retryable() const { return code == static_cast<std::uint64_t>(Code::kRequestRejected); }
};

// "H3_REQUEST_CANCELLED", ... ; unknown codes in hex.
std::string CodeName(std::uint64_t code);
// "http3: stream reset by peer: H3_REQUEST_CANCELLED" and the like.
Error StreamError(std::uint64_t code, bool remote);

inline const H3Error* H3Of(const Error& e) { return e.As<H3Error>(); }

}  // namespace veyra::net::http3
