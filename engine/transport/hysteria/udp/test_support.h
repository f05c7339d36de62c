// Loopback UDP sockets and a packet dialer over them for the transport tests.
#pragma once

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>

#include "engine/common/net/udp_conn.h"
#include "engine/common/runtime/runtime.h"
#include "engine/transport/hysteria/udp/packet_dialer.h"

namespace veyra::transport::hysteria::udp::testing {

// A UDP socket on ip:0.
inline std::unique_ptr<net::UdpConn> SocketOn(const std::string& ip) {
  namespace asio = boost::asio;
  // Each socket gets its own strand, so its handlers do not run concurrently even if the executor
  // has several threads.
  asio::ip::udp::socket s(asio::make_strand(runtime::DefaultExecutor()));
  s.open(asio::ip::udp::v4());
  // Port 0 lets the system pick a free port, so tests do not collide; PortOf reads it back.
  s.bind({asio::ip::make_address_v4(ip), 0});
  return std::make_unique<net::UdpConn>(std::move(s));
}

inline std::unique_ptr<net::UdpConn> LoopbackSocket() { return SocketOn("127.0.0.1"); }

// Dereferences without a check, so the local address must have an endpoint.
inline netip::AddrPort PortOf(const constant::PacketConn& c) {
  return *constant::EndpointOf(c.LocalAddr());
}

// Opens loopback sockets; resolves "127.0.0.1:port" texts; `failListen` refuses new sockets.
class LoopbackDialer final : public PacketDialer {
 public:
  veyra::context::Context Context() override { return veyra::context::Context::Background(); }
  constant::Task<Result<constant::PacketConnPtr>> ListenPacket(netip::AddrPort) override {
    // Read on every call, so a test can start refusing midway; a refused call is not counted in
    // `listens`.
    if (failListen) co_return Unexpected("listen refused");
    ++listens;
    co_return constant::PacketConnPtr(LoopbackSocket());
  }
  // Parses literal addresses only and looks up no names, so "nowhere:1" fails without touching the
  // network.
  constant::Task<Result<netip::AddrPort>> RemoteAddr(std::string hostPort) override {
    auto ap = netip::AddrPort::Parse(hostPort);
    if (!ap) co_return Unexpected("cannot resolve " + hostPort);
    co_return *ap;
  }
  std::atomic<bool> failListen{false};
  std::atomic<int> listens{0};
};

}  // namespace veyra::transport::hysteria::udp::testing
