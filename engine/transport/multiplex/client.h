// The multiplexing client: streams to destinations over a few underlying connections that it
// dials itself, each to kMuxFqdn port 0 through the given dialer (5 s limit). A new connection
// is opened once every open one carries MinStreams streams (default 8 when neither
// MaxConnections nor MaxStreams is set), never beyond MaxConnections, and no connection takes
// more than MaxStreams. With Brutal on there is one connection, and its first stream exchanges
// receive rates with the server before the socket under it switches to TCP brutal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/net/async_mutex.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"
#include "engine/transport/multiplex/protocol.h"
#include "engine/transport/multiplex/session.h"

namespace veyra::transport::multiplex {

struct BrutalOptions {
  bool Enabled = false;
  std::uint64_t SendBPS = 0;
  std::uint64_t ReceiveBPS = 0;
};

using Dialer = std::function<Task<Result<constant::StreamPtr>>(context::Context)>;

struct ClientOptions {
  Dialer Dial;
  std::string Protocol;  // "smux", "yamux", "h2mux" ("" is h2mux)
  int MaxConnections = 0;
  int MinStreams = 0;
  int MaxStreams = 0;
  bool Padding = false;
  BrutalOptions Brutal;
};

class Client {
 public:
  // "unknown protocol: %s" for a protocol outside the three.
  static Result<std::shared_ptr<Client>> New(ClientOptions o);
  ~Client();

  // A stream to `dest`. A destination the server refuses fails the stream's first read with the
  // server's text.
  Task<Result<constant::StreamPtr>> DialTCP(context::Context ctx, socks5::Addr dest);
  // UDP to `dest` (and any other address) as UDP-over-TCP version 1 packets on one stream.
  Task<Result<constant::PacketConnPtr>> ListenPacket(context::Context ctx, socks5::Addr dest);
  // Closes every underlying connection with its streams.
  void Reset();
  // Underlying connections open now.
  std::size_t NumConnections();

  struct Conn;

 private:
  Client(ClientOptions o, Protocol p);
  Task<Result<std::shared_ptr<Conn>>> Pick(context::Context ctx);
  Task<Result<std::shared_ptr<Conn>>> Connect(context::Context ctx);
  Task<Result<constant::StreamPtr>> OpenStream(context::Context ctx, std::uint8_t flags,
                                               socks5::Addr dest);

  ClientOptions o_;
  Protocol proto_;
  net::AsyncMutex dialLock_;
  std::mutex mu_;
  std::vector<std::shared_ptr<Conn>> conns_;
};

}  // namespace veyra::transport::multiplex
