/*
 * Builds the errors that the QUIC code hands around. The constructors fill a QuicError and pass it
 * to Make, directly or through OfKind, and Make derives the message from the kind and attaches the
 * struct as payload. A caller can therefore print the error or inspect it through QuicOf without
 * parsing text.
 */
#include "engine/common/quic/errors.h"

#include <fmt/format.h>

namespace veyra::quic {

std::string CodeName(std::uint64_t code) {
  // The code itself is the index, so the order must follow the values of Code from 0x0 to 0x10; an
  // entry inserted in the middle would rename all codes after it.
  static const char* const kNames[] = {
      "NO_ERROR",
      "INTERNAL_ERROR",
      "CONNECTION_REFUSED",
      "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR",
      "STREAM_STATE_ERROR",
      "FINAL_SIZE_ERROR",
      "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR",
      "CONNECTION_ID_LIMIT_ERROR",
      "PROTOCOL_VIOLATION",
      "INVALID_TOKEN",
      "APPLICATION_ERROR",
      "CRYPTO_BUFFER_EXCEEDED",
      "KEY_UPDATE_ERROR",
      "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",
  };
  if (code < std::size(kNames)) return kNames[code];
  // The range is 0x100 to 0x1ff, one value for each possible alert byte; 0x200 falls through and
  // prints as plain hex.
  if (code >= kCryptoErrorBase && code < kCryptoErrorBase + 0x100)
    return fmt::format("CRYPTO_ERROR({:#x})", code);
  return fmt::format("{:#x}", code);
}

namespace {

Error Make(QuicError q) {
  std::string text;
  const char* side = q.remote ? "remote" : "local";
  // There is no default case: a Kind added without a case here would give a message made of the
  // reason alone, or an empty one.
  switch (q.kind) {
    case QuicError::Kind::kTransport:
      text = fmt::format("quic: {} ({})", CodeName(q.code), side);
      break;
    case QuicError::Kind::kApplication:
      text = fmt::format("quic: application error {:#x} ({})", q.code, side);
      break;
    case QuicError::Kind::kIdleTimeout:
      text = "quic: idle time-out";
      break;
    case QuicError::Kind::kHandshakeTimeout:
      text = "quic: handshake time-out";
      break;
    case QuicError::Kind::kStatelessReset:
      text = "quic: stateless reset";
      break;
    case QuicError::Kind::kStreamLimit:
      text = "quic: stream limit reached";
      break;
    case QuicError::Kind::kZeroRTTRejected:
      text = "0-RTT rejected";
      break;
    case QuicError::Kind::kStreamReset:
      // One kind serves both directions of a stream, and only frameType tells them apart: 0x05
      // prints "stopped", other values print "reset".
      text = fmt::format("quic: stream {} by the peer with code {:#x}",
                         q.frameType == 0x05 ? "stopped" : "reset", q.code);
      break;
    case QuicError::Kind::kDatagramTooLarge:
      // For this kind the code field carries a size limit, hence decimal output.
      text = fmt::format("quic: datagram too large (at most {} bytes)", q.code);
      break;
  }
  if (!q.reason.empty()) text += ": " + q.reason;
  return Error::WithPayload(std::move(text), std::move(q));
}

Error OfKind(QuicError::Kind k) {
  QuicError q;
  q.kind = k;
  return Make(std::move(q));
}

}  // namespace

Error TransportError(Code code, std::string reason, std::uint64_t frameType) {
  return Make(QuicError{.kind = QuicError::Kind::kTransport,
                        .code = static_cast<std::uint64_t>(code),
                        .frameType = frameType,
                        .reason = std::move(reason)});
}

Error CloseError(bool application, bool remote, std::uint64_t code, std::uint64_t frameType,
                 std::string reason) {
  // The side and kind choose the wording: a remote transport close with code 0xa reads "quic:
  // PROTOCOL_VIOLATION (remote)", while an application code is printed as a number because its
  // meaning belongs to the application.
  return Make(
      QuicError{.kind = application ? QuicError::Kind::kApplication : QuicError::Kind::kTransport,
                .remote = remote,
                .code = code,
                .frameType = frameType,
                .reason = std::move(reason)});
}

Error IdleTimeoutError() { return OfKind(QuicError::Kind::kIdleTimeout); }
Error HandshakeTimeoutError() { return OfKind(QuicError::Kind::kHandshakeTimeout); }
Error StatelessResetError() { return OfKind(QuicError::Kind::kStatelessReset); }
Error StreamLimitError() { return OfKind(QuicError::Kind::kStreamLimit); }

Error StreamResetError(std::uint64_t code) {
  QuicError q;
  q.kind = QuicError::Kind::kStreamReset;
  q.remote = true;
  q.code = code;
  q.frameType = 0x04;
  return Make(std::move(q));
}

Error StreamStoppedError(std::uint64_t code) {
  QuicError q;
  q.kind = QuicError::Kind::kStreamReset;
  q.remote = true;
  q.code = code;
  q.frameType = 0x05;
  return Make(std::move(q));
}

Error DatagramTooLargeError(std::uint64_t max) {
  QuicError q;
  q.kind = QuicError::Kind::kDatagramTooLarge;
  q.code = max;
  return Make(std::move(q));
}

const Error& ErrZeroRTTRejected() {
  // Built on the first call, with initialisation that the language makes thread-safe, and shared
  // by later calls, so the returned reference stays valid until static destruction.
  static const Error e = OfKind(QuicError::Kind::kZeroRTTRejected);
  return e;
}

}  // namespace veyra::quic
