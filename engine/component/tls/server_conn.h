// A TLS 1.3 server connection over any engine stream: the server handshake carried in records
// (with the compatibility ChangeCipherSpec when the client asked for it) and the shared record
// layer. Accepted 0-RTT data is read before the rest; refused 0-RTT records are skipped.
#pragma once

#include "engine/common/tls13/record_conn.h"
#include "engine/component/tls/server_handshake.h"

namespace veyra::component::tls {

class ServerConn final : public tls13::RecordConn {
 public:
  // `readAhead`: bytes already read from the stream.
  ServerConn(constant::StreamPtr conn, ServerConfig cfg, ByteView readAhead = {},
             RandomSource rnd = SystemRandom());

  constant::Task<Result<void>> Handshake();
  ServerHandshake& State() { return hs_; }
  const std::string& NegotiatedProtocol() const { return hs_.ALPN(); }

  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;

 private:
  constant::Task<Result<void>> RunHandshake();
  constant::Task<Result<void>> Apply(std::vector<HandshakeEvent> events);
  constant::Task<Result<void>> SendAlert(std::uint8_t alert);

  ServerHandshake hs_;
  bool done_ = false;
  bool sentCCS_ = false;
  Bytes early_;  // accepted 0-RTT data not yet read
  std::size_t earlyOff_ = 0;
  std::optional<Error> hsErr_;
};

}  // namespace veyra::component::tls
