// TUIC's connection interfaces on the engine's QUIC sessions: the client's connection and
// endpoint (for the pool), and the server that accepts connections on one packet connection
// and serves them through the front.
#pragma once

#include <memory>
#include <string>

#include "engine/common/quic/endpoint.h"
#include "engine/component/quictls/tls.h"
#include "engine/transport/tuic/pool/pool.h"
#include "engine/transport/tuic/server/server.h"
#include "engine/transport/tuic/v4/server.h"

namespace veyra::transport::tuic {

// A stream of a session as the stream wrapper's stream.
class SessionStream final : public common::QuicStream {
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

// A client's session.
std::shared_ptr<v5::ClientConnection> NewClientConnection(std::shared_ptr<quic::Session> s);
// An accepted session (its handshake may still run).
std::shared_ptr<AcceptedConnection> NewAcceptedConnection(std::shared_ptr<quic::Session> s);

struct ClientQuicConfig {
  quic::ConnectionConfig Conn;
  component::quictls::ClientTlsConfig Tls;
  std::string CongestionController;
  int CWND = 32;
  // Hand a connection out before its handshake completed: with a ticket that allows it, its
  // first streams and datagrams go in 0-RTT packets ("reduce-rtt"; Tls.earlyData offers it).
  bool Early = false;
};

// Client connections over `pc` to the server. A shared endpoint stays open when its
// connections end (the pool closes it); otherwise it closes with its one connection.
std::shared_ptr<QuicEndpoint> NewClientEndpoint(constant::PacketConnPtr pc, bool shared,
                                                std::shared_ptr<const ClientQuicConfig> cfg);

struct ServerConfig {
  quic::ConnectionConfig Conn;
  component::tls::ServerConfig Tls;
  std::string CongestionController;
  int CWND = 32;
  ServeOption Serve;
  std::shared_ptr<const v4::ServerOption> V4;  // null: no version-4 service
  std::shared_ptr<const v5::ServerOption> V5;  // null: no version-5 service
};

// Accepts QUIC connections on one packet connection and serves each by its first bytes.
class Server {
 public:
  explicit Server(std::shared_ptr<quic::Endpoint> ep, std::shared_ptr<const ServerConfig> cfg)
      : ep_(std::move(ep)), cfg_(std::move(cfg)) {}
  ~Server() { Close(); }
  // Until accepting fails (Close): that error.
  Task<Error> Serve();
  void Close() { ep_->Close(); }
  constant::Addr LocalAddr() const { return ep_->LocalAddr(); }

 private:
  std::shared_ptr<quic::Endpoint> ep_;
  std::shared_ptr<const ServerConfig> cfg_;
};

std::unique_ptr<Server> NewServer(std::shared_ptr<const ServerConfig> cfg, constant::PacketConnPtr pc);

}  // namespace veyra::transport::tuic
