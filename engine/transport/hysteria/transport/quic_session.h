// The engine's QUIC session as a Hysteria connection, and the dial that makes one over the
// packet connection the transport built.
#pragma once

#include "engine/common/quic/endpoint.h"
#include "engine/common/quic/session.h"
#include "engine/transport/hysteria/transport/transport.h"

namespace veyra::transport::hysteria::transport {

// A stream of a session as the client's QUIC stream.
class SessionStream final : public QuicStream {
 public:
  explicit SessionStream(quic::StreamConnPtr s) : s_(std::move(s)) {}
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> b) override { return s_->Read(b); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> d) override { return s_->Write(d); }
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }
  void CancelRead(std::uint64_t code) override { s_->CancelRead(code); }
  void CancelWrite(std::uint64_t code) override { s_->CancelWrite(code); }
  std::uint64_t StreamID() const override { return s_->StreamID(); }

 private:
  quic::StreamConnPtr s_;
};

class SessionConnection final : public Connection {
 public:
  explicit SessionConnection(std::shared_ptr<quic::Session> s);
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  Task<Result<std::unique_ptr<QuicStream>>> OpenStream() override;
  // The deadline bounds the wait for the peer's stream credit.
  Task<Result<std::unique_ptr<QuicStream>>> OpenStreamSync(constant::Deadline deadline) override;
  Task<Result<void>> SendDatagram(std::span<const std::byte> payload) override;
  Task<Result<std::vector<std::byte>>> ReceiveDatagram() override;
  void CloseWithError(std::uint64_t code, std::string reason) override { s_->Close(code, reason); }
  void SetCongestionControl(quic::CongestionControlPtr cc) override {
    s_->SetCongestionControl(std::move(cc));
  }
  constant::Addr LocalAddr() const override { return local_; }
  constant::Addr RemoteAddr() const override { return remote_; }
  quic::Session& Session() { return *s_; }

 private:
  std::shared_ptr<quic::Session> s_;
  constant::Addr local_, remote_;
};

// The engine's connection settings for these options: windows, keep-alive, datagrams.
quic::ConnectionConfig MakeConnectionConfig(const QUICConfig& q);
// The client handshake for these TLS settings; a bad fingerprint or CA fails.
Result<quic::HandshakerFactory> MakeClientTls(const TLSConfig& t);

// quic::Dial over the given packet connection on an endpoint of its own, which closes it
// when the connection ends (or at once when the dial fails).
Task<Result<ConnectionPtr>> DialSession(constant::PacketConnPtr pc, netip::AddrPort server,
                                        TLSConfig tls, QUICConfig quic,
                                        veyra::context::Context ctx);

// A transport that dials the engine's QUIC.
std::shared_ptr<ClientTransport> DefaultClientTransport();

}  // namespace veyra::transport::hysteria::transport
