// The Hysteria client: one QUIC connection made by the first dial and authenticated on its
// control stream, replaced when opening a stream fails for good; TCP relays on streams of their
// own, UDP associations on a lifeline stream with their packets in datagrams.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "engine/common/net/async_mutex.h"
#include "engine/transport/hysteria/core/frag.h"
#include "engine/transport/hysteria/core/protocol.h"
#include "engine/transport/hysteria/transport/transport.h"

namespace veyra::transport::hysteria::core {

// A controller for the rate the server accepts from us (bytes per second).
using CongestionFactory = std::function<quic::CongestionControlPtr(std::uint64_t bps)>;

struct ClientConfig {
  std::string ServerAddr;   // host:port, an IPv6 host in brackets
  std::string ServerPorts;  // port-hopping list; empty for the one port
  std::string Protocol;     // "udp" (or empty), "wechat-video", "faketcp"
  std::uint64_t SendBPS = 0, RecvBPS = 0;
  Bytes Auth;
  CongestionFactory Congestion;  // may be empty
  obfs::ObfuscatorPtr Obfuscator;
  transport::TLSConfig TLS;
  transport::QUICConfig QUIC;
  std::chrono::nanoseconds HopInterval = std::chrono::seconds(10);
  bool FastOpen = false;
};

inline constexpr std::size_t kUdpQueueSize = 1024;
inline constexpr std::chrono::seconds kControlStreamTimeout{10};
inline constexpr std::uint64_t kCodeOK = 0, kCodeProtocolError = 1, kCodeAuthError = 2;

// "closed"
const Error& ErrClosed();

// One UDP association.
class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // The next packet and its sender as "host:port"; ErrClosed() once the association ended.
  virtual Task<Result<std::pair<Bytes, std::string>>> ReadFrom() = 0;
  // One packet to "host:port", fragmented when it does not fit a datagram.
  virtual Task<Result<void>> WriteTo(std::span<const std::byte> data, std::string addr) = 0;
  // Ends the association; a second close does nothing.
  virtual Result<void> Close() = 0;
  virtual constant::Addr LocalAddr() const = 0;
  virtual void SetReadDeadline(constant::Deadline t) = 0;
  virtual void SetWriteDeadline(constant::Deadline t) = 0;
};

class Client {
 public:
  Client(ClientConfig cfg, std::shared_ptr<transport::ClientTransport> t, constant::Executor ex);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Task<Result<constant::StreamPtr>> DialTCP(std::string host, std::uint16_t port,
                                            std::shared_ptr<udp::PacketDialer> dialer);
  Task<Result<std::unique_ptr<UDPConn>>> DialUDP(std::shared_ptr<udp::PacketDialer> dialer);
  // Closes the connection with code 0; every later dial fails with ErrClosed().
  Result<void> Close();

  // Sessions of the current connection (tests).
  std::size_t UdpSessions() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace veyra::transport::hysteria::core
