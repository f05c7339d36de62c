/*
 * Builds the packet connection for the chosen carrier and dials QUIC over it. QUICDial resolves
 * the server through the dialer, has NewPacketConn open the socket with its wrapper, and passes
 * the result to the dial function given at construction. An error at one step is returned at once,
 * so the later steps do not run.
 */
#include "engine/transport/hysteria/transport/transport.h"

#include "engine/transport/hysteria/udp/hop_conn.h"
#include "engine/transport/hysteria/udp/obfs_udp_conn.h"

namespace veyra::transport::hysteria::transport {

Task<Result<constant::PacketConnPtr>> NewPacketConn(std::string protocol, netip::AddrPort server,
                                                    std::string serverPorts,
                                                    obfs::ObfuscatorPtr obfs,
                                                    std::chrono::nanoseconds hopInterval,
                                                    std::shared_ptr<udp::PacketDialer> dialer) {
  if (protocol.empty() || protocol == "udp") {
    if (!serverPorts.empty()) {
      auto hop = co_await udp::ObfsUDPHopClientPacketConn::New(
          server.String(), serverPorts, hopInterval, std::move(obfs), std::move(dialer));
      if (!hop) co_return Unexpected(hop.error());
      co_return constant::PacketConnPtr(std::move(*hop));
    }
    auto pc = co_await dialer->ListenPacket(server);
    if (!pc) co_return Unexpected(pc.error());
    if (!obfs) co_return std::move(*pc);
    co_return constant::PacketConnPtr(
        std::make_unique<udp::ObfsUDPConn>(std::move(*pc), std::move(obfs)));
  }
  if (protocol == "wechat-video") {
    auto pc = co_await dialer->ListenPacket(server);
    if (!pc) co_return Unexpected(pc.error());
    co_return constant::PacketConnPtr(udp::NewVideoCallUDPConn(std::move(*pc), std::move(obfs)));
  }
  if (protocol == "faketcp") co_return Unexpected("faketcp is not supported on this platform");
  co_return Unexpected("unsupported protocol: " + protocol);
}

Task<Result<ConnectionPtr>> ClientTransport::QUICDial(std::string protocol, std::string server,
                                                      std::string serverPorts, TLSConfig tls,
                                                      QUICConfig quic, obfs::ObfuscatorPtr obfs,
                                                      std::chrono::nanoseconds hopInterval,
                                                      std::shared_ptr<udp::PacketDialer> dialer) {
  auto addr = co_await dialer->RemoteAddr(server);
  if (!addr) co_return Unexpected(addr.error());
  // The dialer is copied rather than moved, since its context is still needed for the dial below.
  auto pc =
      co_await NewPacketConn(protocol, *addr, serverPorts, std::move(obfs), hopInterval, dialer);
  if (!pc) co_return Unexpected(pc.error());
  // The dial owns the packet connection from here: it closes it when it fails and hands it to
  // the connection's endpoint when it succeeds.
  co_return co_await dial_(std::move(*pc), *addr, tls, quic, dialer->Context());
}

}  // namespace veyra::transport::hysteria::transport
