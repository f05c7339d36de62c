// One UDP association of TUIC version 4: a Packet per payload in either relay mode (one
// datagram, or one unidirectional stream), the bounded input of received packets, and
// Dissociate on close. The server's reply handles use it write-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/transport/tuic/v4/protocol.h"
#include "engine/transport/tuic/v5/packet_conn.h"

namespace veyra::transport::tuic::v4 {

using v5::Transport;
using InputQueue = v5::BasicInputQueue<Packet>;

inline constexpr std::int64_t kDefaultMaxUdpRelayPacketSize = 1252;

struct PacketConnOption {
  std::uint32_t connId = 0;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<InputQueue> input;  // client side; none on the server
  common::UdpRelayMode mode = common::UdpRelayMode::kNative;
  std::int64_t maxUdpRelayPacketSize = kDefaultMaxUdpRelayPacketSize;
  // Given the final error of every write and of the close (nil on success).
  std::function<void(const Error&)> deferFn;
  std::function<void()> closeDeferFn;
  std::shared_ptr<std::atomic<bool>> writeClosed;  // set when the peer dissociated
};

class PacketConn final : public constant::PacketConn {
 public:
  explicit PacketConn(PacketConnOption o) : o_(std::move(o)) {}
  ~PacketConn() override;

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  // PacketConn
  constant::Executor GetExecutor() override { return o_.transport->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;
  // Starts CloseAsync in the background.
  void Close() override;
  constant::Addr LocalAddr() const override { return o_.transport->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { readDeadline_ = t; }
  void SetWriteDeadline(constant::Deadline) override {}

  // Closes once; the client side sends Dissociate. Later calls return the first result.
  Task<Result<void>> CloseAsync();

 private:
  bool BeginClose();
  Task<Result<std::size_t>> Write(std::span<const std::byte> data, const constant::Addr& to);
  Task<Result<Packet>> ReadPacket();

  PacketConnOption o_;
  constant::Chain chain_;
  constant::Deadline readDeadline_{};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeStarted_{false};
  Result<void> closeErr_;
  std::optional<Packet> held_;  // WaitReadFrom's data
};

}  // namespace veyra::transport::tuic::v4
