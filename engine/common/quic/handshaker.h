// The TLS 1.3 handshake as a connection drives it: handshake bytes in and out per encryption
// level and the traffic secrets to install, with no records. The TLS package implements it
// for both sides; the connection never sees TLS messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/common/quic/varint.h"
#include "engine/common/tls13/tls13.h"

namespace veyra::quic {

enum class CryptoLevel : std::uint8_t { kInitial, kEarly, kHandshake, kApplication };

struct HandshakerEvent {
  enum Kind { kSend, kReadSecret, kWriteSecret } kind;
  CryptoLevel level;
  Bytes data;  // handshake bytes, or a traffic secret
};

class Handshaker {
 public:
  virtual ~Handshaker() = default;
  // Client: queues the first flight. Server: nothing.
  virtual Result<void> Start() = 0;
  // Handshake bytes received at `level`, in order.
  virtual Result<void> Provide(CryptoLevel level, ByteView data) = 0;
  virtual std::vector<HandshakerEvent> TakeEvents() = 0;
  virtual bool Done() const = 0;
  // The TLS alert a failed Provide stands for (sent as CRYPTO_ERROR 0x100 + alert).
  virtual std::uint8_t Alert() const = 0;
  virtual const tls13::Suite& Suite() const = 0;
  // The peer's transport parameters extension payload, once received.
  virtual Bytes PeerTransportParameters() const = 0;
  virtual std::string ALPN() const = 0;
  virtual bool Used0RTT() const = 0;
  // Client offering 0-RTT: the suite of the early secret and the server's transport parameters
  // remembered with the ticket (their limits hold for 0-RTT data).
  virtual const tls13::Suite& EarlySuite() const { return Suite(); }
  virtual Bytes RememberedTransportParameters() const { return {}; }
  // Client: 0-RTT was offered and the server refused it.
  virtual bool EarlyDataRejected() const { return false; }
  virtual Result<Bytes> ExportKeyingMaterial(ByteView label, ByteView context,
                                             std::size_t len) const = 0;
};

}  // namespace veyra::quic
