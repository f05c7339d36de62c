// Listening sockets opened through the one process-wide inbound listen configuration
// (TCP Fast Open, Multipath TCP, keep-alive).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/common/errors/error.h"
#include "engine/common/net/udp_conn.h"
#include "engine/constant/conn.h"
#include "engine/context/context.h"

namespace boost::asio::ssl {
class context;
}

namespace veyra::adapter::inbound {

// An accepting TCP socket. Accept hands out each connection on a strand of its own; it must be
// awaited on GetExecutor(), the listener's strand, where Close also takes effect.
class TcpListener {
 public:
  virtual ~TcpListener() = default;
  virtual constant::Task<Result<constant::StreamPtr>> Accept() = 0;
  // Safe from any thread; a pending Accept ends with an error.
  virtual void Close() = 0;
  virtual constant::Addr Addr() const = 0;
  virtual constant::Executor GetExecutor() = 0;

  // Listening sockets of the one address that accept apart, each on its own connection context
  // (see ListenSharded); a plain listener has one, served by Accept.
  virtual std::size_t Shards() const { return 1; }
  // Accepts on shard `i`, awaited on ShardExecutor(i); its connections run there. A listener of
  // several shards must be served on every one: the kernel deals connections to all of them.
  virtual constant::Task<Result<constant::StreamPtr>> AcceptShard(std::size_t) { return Accept(); }
  virtual constant::Executor ShardExecutor(std::size_t) { return GetExecutor(); }
};
using TcpListenerPtr = std::shared_ptr<TcpListener>;

// Host "localhost" becomes the loopback address; any other name fails with
// "invalid network address: %s" (nothing is looked up for a listen address).
Result<std::string> PreResolve(const std::string& network, const std::string& address);

Result<TcpListenerPtr> ListenContext(const context::Context& ctx, const std::string& network,
                                     const std::string& address);
Result<TcpListenerPtr> Listen(const std::string& network, const std::string& address);
// Listen, with one listening socket per connection context (SO_REUSEPORT, the first bound
// without it so that an address in use still fails): each context accepts its own connections,
// with no hand-off between threads. One socket where the kernel refuses the others. Serve it
// through AcceptShard on every shard.
Result<TcpListenerPtr> ListenSharded(const std::string& network, const std::string& address);
Result<std::unique_ptr<net::UdpConn>> ListenPacketContext(const context::Context& ctx,
                                                          const std::string& network,
                                                          const std::string& address);
Result<std::unique_ptr<net::UdpConn>> ListenPacket(const std::string& network,
                                                   const std::string& address);
// ListenPacket with the socket on `ex` (a connection context: a QUIC endpoint on it then runs
// on that one thread) instead of a strand of the shared context.
Result<std::unique_ptr<net::UdpConn>> ListenPacketOn(const std::string& network,
                                                     const std::string& address,
                                                     const constant::Executor& ex);

// Runs on a new socket before it is bound (socket options); a failure closes the socket and
// is returned unchanged.
using Control = std::function<Result<void>(int fd)>;
// The plain listen: no Fast Open, Multipath or keep-alive switches, `control` before bind.
Result<TcpListenerPtr> ListenControl(const std::string& network, const std::string& address,
                                     const Control& control);
// A bound non-blocking UDP socket, `control` before bind; the caller owns the descriptor.
Result<int> ListenPacketFd(const std::string& network, const std::string& address,
                           const Control& control);

// Closes `pc` and frees its bound address at once, also while datagrams of it are still held
// elsewhere (their answers then fail): the descriptor is pointed at a fresh unbound socket, so
// the next listen on the address succeeds. Safe from any thread.
void CloseReleasing(net::UdpConn& pc);

// Serves TLS on `l`: each accepted connection is a server-side net::TlsConn whose handshake
// runs on its first read or write, so one slow client never holds up Accept.
TcpListenerPtr NewTlsListener(TcpListenerPtr l, std::shared_ptr<boost::asio::ssl::context> ctx);

void SetTfo(bool on);
bool Tfo();
void SetMPTCP(bool on);
bool MPTCP();

}  // namespace veyra::adapter::inbound
