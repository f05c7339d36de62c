// Port hopping: QUIC runs over one socket to one server port at a time; every hop interval a
// new local socket and a freshly drawn port of the list take over. The socket before stays open
// until the next hop so late answers still arrive. Reads report the fixed "udp-hop" address.
#pragma once

#include <chrono>
#include <memory>

#include "engine/constant/conn.h"
#include "engine/transport/hysteria/obfs/obfs.h"
#include "engine/transport/hysteria/udp/packet_dialer.h"

namespace veyra::transport::hysteria::udp {

inline constexpr std::chrono::seconds kDefaultHopInterval{10};
inline constexpr std::size_t kHopQueueSize = 1024;

class ObfsUDPHopClientPacketConn final : public constant::PacketConn {
 public:
  // `hopInterval` at or below zero hops every 10 s (with a warning).
  static Task<Result<std::unique_ptr<ObfsUDPHopClientPacketConn>>> New(
      std::string server, std::string ports, std::chrono::nanoseconds hopInterval,
      obfs::ObfuscatorPtr obfs, std::shared_ptr<PacketDialer> dialer);
  ~ObfsUDPHopClientPacketConn() override;

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  // PacketConn
  constant::Executor GetExecutor() override;
  // A queued datagram from any of the sockets; ErrNetClosing() once closed.
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  // To the current server port; `to` is ignored.
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;
  // A second close returns quietly.
  void Close() override;
  Result<void> CloseResult();
  constant::Addr LocalAddr() const override;
  // Accepted and ignored.
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

  // Socket buffer sizes, remembered for the sockets of later hops.
  Result<void> SetReadBuffer(int bytes);
  Result<void> SetWriteBuffer(int bytes);
  // The current socket's descriptor; "not supported" when it is not a plain UDP socket.
  Result<int> NativeHandle() const;

  // Until the hop task and every receive task have ended (after Close).
  Task<void> WaitTasks();

  // One hop now (the hop task calls this every interval).
  Task<void> Hop();
  // The address the next write goes to (tests).
  netip::AddrPort CurrentServer() const;
  std::chrono::nanoseconds HopInterval() const;

 private:
  struct State;
  explicit ObfsUDPHopClientPacketConn(std::shared_ptr<State> st) : st_(std::move(st)) {}
  static Task<void> Receive(std::shared_ptr<State> st, std::shared_ptr<constant::PacketConn> sock);
  static Task<void> HopLoop(std::shared_ptr<State> st);
  static Task<void> DoHop(std::shared_ptr<State> st);

  std::shared_ptr<State> st_;
  constant::Chain chain_;
};

}  // namespace veyra::transport::hysteria::udp
