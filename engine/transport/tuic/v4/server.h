// The TUIC v4 side of one accepted QUIC connection: settles authentication once from the
// client's token, holds every other command until then, hands Connect streams (answered with a
// Response) and relayed packets on, and drops associations on Dissociate.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/net/signal.h"
#include "engine/transport/tuic/common/server_handler.h"
#include "engine/transport/tuic/v4/packet_conn.h"
#include "engine/transport/tuic/v5/server.h"

namespace veyra::transport::tuic::v4 {

using v5::kCodeAuthenticationFailed;
using v5::kCodeAuthenticationTimeout;
using v5::kMaxParkedBeforeAuth;
using v5::ServerConnection;

struct ServerOption {
  // The stream positioned after its Connect and the destination; returns once handed on.
  std::function<Task<Result<void>>(constant::StreamPtr, socks5::Addr, std::string user)> HandleTcpFn;
  std::function<Task<Result<void>>(socks5::Addr, constant::UDPPacketPtr, std::string user)> HandleUdpFn;
  std::vector<std::array<std::byte, 32>> Tokens;
  std::int64_t MaxUdpRelayPacketSize = 1373;
};

class ServerHandler final : public common::ServerHandler,
                            public std::enable_shared_from_this<ServerHandler> {
 public:
  // `uuid` names the connection in the source address of its associations.
  ServerHandler(std::shared_ptr<const ServerOption> option, std::shared_ptr<ServerConnection> conn,
                std::string uuid);

  bool AuthOk() const override { return authOk_.load(); }
  void HandleTimeout() override;
  Task<Result<void>> HandleUniStream(std::vector<std::byte> data) override;
  // A stream that is not a readable Connect is closed.
  Task<Result<void>> HandleStream(constant::StreamPtr s) override;
  // Only Packet commands are served in datagrams.
  Task<Result<void>> HandleMessage(std::vector<std::byte> datagram) override;

 private:
  void Settle(bool ok, bool timeout);
  // False when the verdict is a failure or too many tasks wait already.
  Task<bool> WaitAuth();
  Task<Result<void>> ParsePacket(Packet p, common::UdpRelayMode mode);

  std::shared_ptr<const ServerOption> opt_;
  std::shared_ptr<ServerConnection> conn_;
  std::string uuid_;

  mutable std::mutex mu_;
  bool settled_ = false;
  std::atomic<bool> authOk_{false};
  std::vector<std::shared_ptr<net::Signal>> waiters_;
  std::map<std::uint32_t, std::shared_ptr<std::atomic<bool>>> inputs_;  // dissociated flags
};

}  // namespace veyra::transport::tuic::v4
