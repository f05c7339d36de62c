/*
 * Keeps each shared error in a function-local static, so every call returns the same object and
 * callers can compare identity, and tells QUIC network errors from all others.
 */
#include "engine/transport/tuic/common/common.h"

#include "engine/common/quic/errors.h"

namespace veyra::transport::tuic::common {

const Error& ErrTooManyOpenStreams() {
  static const Error e = Error::New("tuic: too many open streams");
  return e;
}

const Error& ErrClientClosed() {
  static const Error e = Error::New("tuic: client closed");
  return e;
}

bool IsNetworkError(const Error& e) {
  const quic::QuicError* q = quic::QuicOf(e);
  return q && q->Network();
}

}  // namespace veyra::transport::tuic::common
