// The multiplexing server: serves one underlying connection (preface, optional padding, the
// chosen multiplexer) and hands every stream on with its destination: TCP streams as streams
// whose answer goes out with their first write (or end), UDP streams as packet connections.
#pragma once

#include <functional>
#include <memory>

#include "engine/constant/conn.h"
#include "engine/transport/multiplex/client.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::multiplex {

struct ServerOptions {
  bool Padding = false;  // refuse clients that do not pad
  BrutalOptions Brutal;
};

struct ServerHandler {
  // Each runs on a task of its own and owns what it is given.
  std::function<Task<void>(constant::StreamPtr conn, socks5::Addr dest)> TCP;
  std::function<Task<void>(std::shared_ptr<constant::PacketConn> conn, socks5::Addr dest)> UDP;
};

// Serves `conn` until it ends; a bad preface, or no padding where it is required, is the error.
Task<Result<void>> Serve(constant::StreamPtr conn, ServerOptions o, ServerHandler h);

// The stream a TCP handler gets: Refuse answers the client with `e` instead of data; closing
// it before any write answers with "connection refused".
class ServerStream : public constant::Stream {
 public:
  virtual void Refuse(const Error& e) = 0;
};

}  // namespace veyra::transport::multiplex
