// The server handler both TUIC versions share, for one accepted QUIC connection: settles
// authentication once, holds every other command until then (a bounded number of them), hands
// Connect streams and complete packets on and drops associations on Dissociate. The version
// comes as a codec:
//   Option       the server option (HandleTcpFn, HandleUdpFn, MaxUdpRelayPacketSize, credentials);
//   Reader, Packet, PacketConn, PacketConnOption  the version's reader and association types;
//   ConnState    what the connection's associations share; Reassembly(ConnState&) with
//                Feed(Packet) -> optional complete Packet, one per association;
//   Authenticate(option, conn, head, reader) -> the user (text, maybe empty) or none: refused;
//   ReadPacket / ReadDissociate(head, reader);
//   NonPacketMessage(type)  what a datagram that is not a Packet gives;
//   HandOn(option, stream, destination, user)  a Connect stream handed on.
// The definitions are in basic_server_impl.h, instantiated by each version's server.cpp.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/net/signal.h"
#include "engine/constant/tunnel.h"
#include "engine/transport/tuic/common/server_handler.h"
#include "engine/transport/tuic/v5/packet_conn.h"

namespace veyra::transport::tuic::v5 {

// What the handler needs from its QUIC connection beyond the association's sends.
class ServerConnection : public Transport {
 public:
  virtual void CloseWithError(std::uint64_t code, std::string reason) = 0;
  virtual Task<Result<std::vector<std::byte>>> Export(std::span<const std::byte> label,
                                                std::span<const std::byte> context,
                                                std::size_t length) = 0;
  virtual constant::Addr RemoteAddr() const = 0;
};

inline constexpr std::uint64_t kCodeAuthenticationFailed = 0xFFFFFFF1;
inline constexpr std::uint64_t kCodeAuthenticationTimeout = 0xFFFFFFF2;
// Streams and packets waiting for the verdict at once; more are refused.
inline constexpr std::size_t kMaxParkedBeforeAuth = 256;

template <class Codec>
class BasicServerHandler final : public common::ServerHandler,
                                 public std::enable_shared_from_this<BasicServerHandler<Codec>> {
 public:
  using Option = typename Codec::Option;
  // `uuid` names the connection in the source address of its associations.
  BasicServerHandler(std::shared_ptr<const Option> option, std::shared_ptr<ServerConnection> conn,
                     std::string uuid)
      : opt_(std::move(option)), conn_(std::move(conn)), uuid_(std::move(uuid)) {}

  bool AuthOk() const override { return authOk_.load(); }
  void HandleTimeout() override;
  // The whole unidirectional stream, from its version byte.
  Task<Result<void>> HandleUniStream(std::vector<std::byte> data) override;
  // A bidirectional stream at its version byte; a stream that is not a readable Connect is
  // closed (stopped both ways).
  Task<Result<void>> HandleStream(constant::StreamPtr s) override;
  // Only Packet commands are served in datagrams.
  Task<Result<void>> HandleMessage(std::vector<std::byte> datagram) override;

  // The authenticated user (empty for a token).
  std::string AuthUser() const;

 private:
  using Packet = typename Codec::Packet;
  struct Input {
    explicit Input(typename Codec::ConnState& cs) : reassembly(cs) {}
    std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
    typename Codec::Reassembly reassembly;
  };
  void Settle(bool ok, bool timeout, std::string user);
  // False when the verdict is a failure or too many tasks wait already.
  Task<bool> WaitAuth();
  Task<Result<void>> ParsePacket(Packet p, common::UdpRelayMode mode);

  std::shared_ptr<const Option> opt_;
  std::shared_ptr<ServerConnection> conn_;
  std::string uuid_;
  typename Codec::ConnState connState_;

  mutable std::mutex mu_;
  bool settled_ = false;
  std::string authUser_;
  std::atomic<bool> authOk_{false};
  std::vector<std::shared_ptr<net::Signal>> waiters_;
  std::map<decltype(Packet::assocId), std::shared_ptr<Input>> inputs_;
};

}  // namespace veyra::transport::tuic::v5
