// What a Hysteria dial asks of its outbound: the context of the QUIC handshake, UDP sockets
// towards the server, and the server's address resolved the outbound's way.
#pragma once

#include <string>

#include "engine/common/netip/netip.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace veyra::transport::hysteria::udp {

using constant::Task;

class PacketDialer {
 public:
  virtual ~PacketDialer() = default;
  virtual veyra::context::Context Context() = 0;
  // A UDP socket suitable for sending to `remote`.
  virtual constant::Task<Result<constant::PacketConnPtr>> ListenPacket(netip::AddrPort remote) = 0;
  // `hostPort` resolved to the server's UDP address.
  virtual constant::Task<Result<netip::AddrPort>> RemoteAddr(std::string hostPort) = 0;
};

}  // namespace veyra::transport::hysteria::udp
