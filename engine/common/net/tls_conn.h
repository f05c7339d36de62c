// TLS over any engine stream (OpenSSL through memory BIOs, so the layer below can be a socket,
// a pipe or another protocol layer). Client and server sides; the handshake runs on first use
// or when asked for.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "engine/constant/conn.h"

namespace boost::asio::ssl {
class context;
}
typedef struct ssl_st SSL;

namespace veyra::net {

enum class TlsRole { Client, Server };

class TlsConn final : public constant::Stream {
 public:
  // `ctx` is shared by the connections made from it and kept alive by each.
  TlsConn(constant::StreamPtr inner, std::shared_ptr<boost::asio::ssl::context> ctx,
          TlsRole role);
  ~TlsConn() override;  // closes the stream below

  // Client side, before the handshake: the server name sent (not for IP literals) and, when
  // `verifyHost`, checked against the peer's certificate.
  void SetServerName(const std::string& name, bool verifyHost = true);

  // Runs the handshake once; concurrent and later callers get the same outcome. Read and Write
  // call it first. Failures read "tls: handshake: <reason>".
  constant::Task<Result<void>> Handshake();
  bool HandshakeComplete() const;
  // With `on`, each Read gives at most one record, as a reader that frames by record needs.
  void SetOneRecordPerRead(bool on);

  // For a layer that takes the stream below over (the Vision flow): the negotiated version
  // (0 before the handshake); plaintext of the current record not yet delivered; and bytes read
  // from the stream below that OpenSSL has not taken. Without read-ahead OpenSSL takes one
  // whole record at a time from its input, so those bytes begin at a record boundary. Each
  // Take moves up to `out.size()` bytes and returns the count.
  std::uint16_t Version() const;
  std::size_t UndeliveredPlaintext() const;
  std::size_t TakePlaintext(std::span<std::byte> out);
  std::size_t UnreadRecordBytes() const;
  std::size_t TakeRecordBytes(std::span<std::byte> out);

  // The OpenSSL connection, for callers that inspect or tune the session.
  SSL* NativeSSL();
  constant::Stream& Inner();

  // Stream. One read and one write may be outstanding at the same time.
  constant::Executor GetExecutor() override;
  // Fills `buf` from every record already received, waiting only when none is: a peer's small
  // records reach the caller in one piece (unless SetOneRecordPerRead).
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  // Sends close_notify (without waiting for the peer's), then half-closes the stream below.
  Result<void> CloseWrite() override;
  void Close() override;
  constant::Addr LocalAddr() const override;
  constant::Addr RemoteAddr() const override;
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline t) override;
  constant::Stream* Upstream() override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A certificate check of the caller's own (a pin) records why it refused the peer; the
// handshake error then ends with that reason instead of OpenSSL's verification text.
void SetVerifyFailureReason(SSL* ssl, std::string reason);
// The recorded reason, or empty.
std::string VerifyFailureReason(SSL* ssl);

// A server context with the engine's defaults (TLS 1.2 and 1.3) holding one pair.
// `certificatePEM` holds the chain, leaf first.
Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsServerContext(
    const std::string& certificatePEM, const std::string& privateKeyPEM);

}  // namespace veyra::net
