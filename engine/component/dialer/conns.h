// Connections the dialer hands out: the engine Conn face of a plain stream, and UDP sockets.
#pragma once

#include <memory>

#include "engine/common/net/wrapper.h"
#include "engine/constant/conn.h"
#include "engine/constant/types.h"

namespace veyra::component::dialer {

// Connected TCP streams come out as net::StreamConn.
using net::StreamConn;

// A connected UDP socket as a stream of datagrams (one read, one datagram). Takes `fd`.
constant::ConnPtr NewUdpConn(const constant::Executor& ex, int fd);
// An unconnected UDP socket; an IPv6 socket sends to IPv4 destinations in mapped form. Takes
// `fd`. A read or write tries the socket before it waits. The result also offers its descriptor
// (sockopt::RawConn) and batched I/O (net::UdpSocketAccess, for net::UdpBatch::For).
constant::PacketConnPtr NewUdpPacketConn(const constant::Executor& ex, int fd);

}  // namespace veyra::component::dialer
