// What batched datagram I/O (net::UdpBatch) needs from a packet connection on an OS UDP socket:
// its descriptor and family, how its own reads name a sender, and waits for readiness that
// keep the connection's deadlines and closing. Packet connections that are such a socket
// implement it beside constant::PacketConn (net::UdpConn, the dialer's UDP packet connections);
// a wrapper does not, so what it does to datagrams is never bypassed.
#pragma once

#include <sys/socket.h>

#include "engine/constant/conn.h"

namespace veyra::net {

class UdpSocketAccess {
 public:
  virtual ~UdpSocketAccess() = default;
  // The socket's descriptor; negative when it has none.
  virtual int NativeHandle() const = 0;
  // An IPv6 socket (it reaches IPv4 destinations in mapped form).
  virtual bool IsV6() const = 0;
  // A received datagram's sender as the connection's own reads name it, so that a peer seen
  // through batched and through plain reads compares equal.
  virtual constant::Addr SenderAddr(const sockaddr_storage& ss) const = 0;
  // Until the socket is readable (writable), its deadline passed or it was closed. Called on the
  // executor the connection's reads and writes run on.
  virtual constant::Task<Result<void>> WaitReadable() = 0;
  virtual constant::Task<Result<void>> WaitWritable() = 0;
};

}  // namespace veyra::net
