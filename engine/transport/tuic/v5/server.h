// The TUIC v5 side of one accepted QUIC connection: settles authentication, hands Connect
// streams and relayed packets on, reassembles fragments per association and drops
// associations on Dissociate.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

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

// The connection's token for a user: GenToken over the connection's exporter.
Task<Result<std::array<std::byte, 32>>> ConnectionToken(ServerConnection& c,
                                                       std::array<std::byte, 16> uuid,
                                                       std::string password);

inline constexpr std::uint64_t kCodeAuthenticationFailed = 0xFFFFFFF1;
inline constexpr std::uint64_t kCodeAuthenticationTimeout = 0xFFFFFFF2;
// Streams and packets waiting for the verdict at once; more are refused.
inline constexpr std::size_t kMaxParkedBeforeAuth = 256;

struct ServerOption {
  // The stream positioned after its Connect, the destination and the authenticated user.
  std::function<Task<Result<void>>(constant::StreamPtr, socks5::Addr, std::string user)> HandleTcpFn;
  std::function<Task<Result<void>>(socks5::Addr, constant::UDPPacketPtr, std::string user)> HandleUdpFn;
  std::map<std::array<std::byte, 16>, std::string> Users;
  std::int64_t MaxUdpRelayPacketSize = kMaxFragmentSize;
};

class ServerHandler final : public common::ServerHandler,
                            public std::enable_shared_from_this<ServerHandler> {
 public:
  ServerHandler(std::shared_ptr<const ServerOption> option, std::shared_ptr<ServerConnection> conn,
                std::string uuid);

  bool AuthOk() const override { return authOk_.load(); }
  void HandleTimeout() override;
  // The whole unidirectional stream, from its version byte.
  Task<Result<void>> HandleUniStream(std::vector<std::byte> data) override;
  // A bidirectional stream at its version byte; a stream that is not a readable Connect is
  // closed (stopped both ways).
  Task<Result<void>> HandleStream(constant::StreamPtr s) override;
  Task<Result<void>> HandleMessage(std::vector<std::byte> datagram) override;

  std::string AuthUser() const;

 private:
  struct Input {
    std::shared_ptr<std::atomic<bool>> writeClosed = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<DeFragger> defrag;
  };
  void Settle(bool ok, bool timeout, std::string user);
  // False when the verdict is a failure or too many tasks wait already.
  Task<bool> WaitAuth();
  Task<Result<void>> ParsePacket(Packet p, common::UdpRelayMode mode);

  std::shared_ptr<const ServerOption> opt_;
  std::shared_ptr<ServerConnection> conn_;
  std::string uuid_;
  std::shared_ptr<FragBudget> budget_ = std::make_shared<FragBudget>(kFragBudgetPerConnection);

  mutable std::mutex mu_;
  bool settled_ = false;
  std::string authUser_;
  std::atomic<bool> authOk_{false};
  std::vector<std::shared_ptr<net::Signal>> waiters_;
  std::map<std::uint16_t, std::shared_ptr<Input>> inputs_;
};

}  // namespace veyra::transport::tuic::v5
