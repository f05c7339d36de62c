// The server of the Mux.Cool multiplexing (VMess mux command, XUDP): sub-connections opened by
// New frames, fed by Keep frames, ended by End; keep-alives are read and dropped. TCP
// sub-connections become streams, UDP ones packet connections whose datagrams carry the Keep
// frame's address (XUDP) or the sub-connection's destination. Answers go back as Keep frames
// (UDP ones with the datagram's source), and End when a sub-connection ends.
#pragma once

#include <functional>
#include <memory>

#include "engine/constant/conn.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::mux {

// The most sub-connections one stream holds at once; a New beyond it is answered with End.
inline constexpr std::size_t kMaxSubConnections = 1024;

struct ServerHandler {
  // Each runs on a task of its own and owns what it is given.
  std::function<constant::Task<void>(constant::StreamPtr conn, socks5::Addr dest)> TCP;
  std::function<constant::Task<void>(std::shared_ptr<constant::PacketConn> conn, socks5::Addr dest)>
      UDP;
};

// Serves `s` until it ends or a frame is malformed (that error); closes `s` and every
// sub-connection then.
constant::Task<Result<void>> Serve(constant::StreamPtr s, ServerHandler handler);

}  // namespace veyra::transport::mux
