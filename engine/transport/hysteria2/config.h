// Settings of the Hysteria2 client and service, as the outbound and the listener fill them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/common/quic/congestion.h"
#include "engine/component/tls/handshake.h"
#include "engine/component/tls/server_handshake.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"
#include "engine/transport/hysteria2/masquerade.h"

namespace veyra::transport::hysteria2 {

using constant::Task;

inline constexpr int kDefaultUdpMTU = 1197;
inline constexpr std::uint64_t kDefaultStreamWindow = 8 * 1024 * 1024;
inline constexpr std::uint64_t kDefaultConnectionWindow = 20 * 1024 * 1024;
inline constexpr auto kDefaultIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kDefaultKeepAlive = std::chrono::seconds(10);
inline constexpr auto kUDPIdleTimeout = std::chrono::seconds(60);
inline constexpr std::uint64_t kMaxIncomingStreams = 1024;
inline constexpr std::size_t kMaxUDPSessions = 1024;

// QUIC receive windows; 0 leaves the default above.
struct QUICConfig {
  std::uint64_t InitialStreamReceiveWindow = 0, MaxStreamReceiveWindow = 0;
  std::uint64_t InitialConnectionReceiveWindow = 0, MaxConnectionReceiveWindow = 0;
};

// The congestion hooks, set by the outbound and the listener: the controller `name` selects
// (BBR here) with a window of `cwnd` packets, and the fixed-rate controller at `bps` bytes per
// second (the Hysteria transport's). An empty hook, or a null controller, leaves the
// connection's own controller in place.
struct CongestionHooks {
  std::function<quic::CongestionControlPtr(std::string_view name, quic::ByteCount packetSize,
                                           int cwnd)>
      Select;
  std::function<quic::CongestionControlPtr(std::uint64_t bps, quic::ByteCount packetSize)> Brutal;
};

struct ClientConfig {
  // Opens the UDP socket towards the server (the dialer of the latest dial).
  std::function<Task<Result<constant::PacketConnPtr>>(const context::Context&, netip::AddrPort)>
      ListenPacket;
  // The server's address now; with port hopping, a random one of the list each call.
  std::function<Task<Result<netip::AddrPort>>(const context::Context&)> ServerAddress;
  std::chrono::steady_clock::duration HopInterval{};  // zero: no hopping
  // With a hop interval: the socket QUIC runs over, opened towards the first address
  // ServerAddress gives, which moves to another port every interval (NewHopConn of hop.h, on
  // the Hysteria transport's hopping connection). Unset: no hopping.
  std::function<Task<Result<constant::PacketConnPtr>>(const context::Context&, netip::AddrPort)>
      HopConn;
  std::uint64_t SendBPS = 0, ReceiveBPS = 0;
  std::string SalamanderPassword;  // empty: no obfuscation
  std::string Password;
  component::tls::ClientConfig TLS;  // minimum TLS 1.3 always
  std::vector<std::string> ALPN;     // empty: "h3"
  QUICConfig QUIC;
  bool DisableUDP = false;
  // Streams are handed out right after the TCPRequest; the first read takes the answer.
  bool FastOpen = false;
  int CWND = 0;
  int UdpMTU = kDefaultUdpMTU;
  CongestionHooks Congestion;
};

// A proxied stream or UDP flow handed over by the service, with the connection's user.
class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  virtual Task<void> NewConnection(constant::StreamPtr conn, std::string user,
                                   constant::Addr source, std::string destination) = 0;
  virtual Task<void> NewPacketConnection(std::shared_ptr<constant::PacketConn> conn,
                                         std::string user, constant::Addr source) = 0;
};

struct ServiceConfig {
  std::uint64_t SendBPS = 0, ReceiveBPS = 0;
  bool IgnoreClientBandwidth = false;
  std::string SalamanderPassword;
  std::shared_ptr<const component::tls::Credential> Certificate;
  std::vector<std::string> ALPN;  // "h3" when empty
  QUICConfig QUIC;
  std::map<std::string, std::string> Users;  // password → user name
  bool UDPEnabled = true;
  std::chrono::steady_clock::duration UDPTimeout = kUDPIdleTimeout;
  std::shared_ptr<ServiceHandler> Handler;
  MasqueradePtr Masquerade;  // null: 404 for everything
  int CWND = 0;
  int UdpMTU = kDefaultUdpMTU;
  CongestionHooks Congestion;
};

}  // namespace veyra::transport::hysteria2
