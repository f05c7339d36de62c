// QUIC error identities: transport and application errors with their side, code and reason,
// and the network-class ends of a connection (time-outs, stateless reset, stream limit).
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/errors/error.h"

namespace veyra::quic {

// Transport error codes.
enum class Code : std::uint64_t {
  kNoError = 0x0,
  kInternalError = 0x1,
  kConnectionRefused = 0x2,
  kFlowControlError = 0x3,
  kStreamLimitError = 0x4,
  kStreamStateError = 0x5,
  kFinalSizeError = 0x6,
  kFrameEncodingError = 0x7,
  kTransportParameterError = 0x8,
  kConnectionIdLimitError = 0x9,
  kProtocolViolation = 0xa,
  kInvalidToken = 0xb,
  kApplicationError = 0xc,
  kCryptoBufferExceeded = 0xd,
  kKeyUpdateError = 0xe,
  kAeadLimitReached = 0xf,
  kNoViablePath = 0x10,
};
// TLS alerts travel as 0x100 + the alert.
inline constexpr std::uint64_t kCryptoErrorBase = 0x100;

// The payload every error of this package carries (found with Error::As<QuicError>()).
struct QuicError {
  enum class Kind : std::uint8_t {
    kTransport,
    kApplication,
    kIdleTimeout,
    kHandshakeTimeout,
    kStatelessReset,
    kStreamLimit,
    kZeroRTTRejected,
    kDatagramTooLarge,  // `code` is the largest payload accepted
    kStreamReset,       // the peer reset the stream or asked us to stop sending (`code`)
  };
  Kind kind = Kind::kTransport;
  bool remote = false;  // the peer closed with it
  std::uint64_t code = 0;
  std::uint64_t frameType = 0;  // transport errors: the frame that caused it, 0 if none
  std::string reason;

  // Network-class: the connection ended below the application (time-outs, reset, limit).
  bool Network() const {
    return kind == Kind::kIdleTimeout || kind == Kind::kHandshakeTimeout ||
           kind == Kind::kStatelessReset || kind == Kind::kStreamLimit;
  }
  bool Timeout() const { return kind == Kind::kIdleTimeout || kind == Kind::kHandshakeTimeout; }
  // Worth retrying on the same connection later (only the stream limit).
  bool Temporary() const { return kind == Kind::kStreamLimit; }
};

// The name of a transport error code ("FLOW_CONTROL_ERROR", "CRYPTO_ERROR(0x178)", ...).
std::string CodeName(std::uint64_t code);

// A transport error raised here (local side).
Error TransportError(Code code, std::string reason, std::uint64_t frameType = 0);
// A transport or application error as a CONNECTION_CLOSE from either side names it.
Error CloseError(bool application, bool remote, std::uint64_t code, std::uint64_t frameType,
                 std::string reason);

// Sentinel-like errors; compare their kind through QuicOf().
Error IdleTimeoutError();
Error HandshakeTimeoutError();
Error StatelessResetError();
Error StreamLimitError();
// "0-RTT rejected"
const Error& ErrZeroRTTRejected();
// A stream ended by the peer with an application code: RESET_STREAM on the receive side
// (frameType 0x04) or STOP_SENDING on the send side (frameType 0x05).
Error StreamResetError(std::uint64_t code);
Error StreamStoppedError(std::uint64_t code);
// A datagram larger than `max`, the largest payload the connection accepts now.
Error DatagramTooLargeError(std::uint64_t max);

// The payload of `e` or of anything it wraps; null when `e` is not a QUIC error.
inline const QuicError* QuicOf(const Error& e) { return e.As<QuicError>(); }

}  // namespace veyra::quic
