// Shared rules of the protocol servers (Shadowsocks, VMess, Trojan, TUIC, Hysteria2, AnyTLS):
// default additions of a built-in slot, the listener handler, the Listen list, the sockets of
// one server with their accept and read loops, Close and AddrList. A start that fails part-way
// closes every socket it opened: `Sockets` closes on destruction unless the server keeps it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/udp_conn.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/config/servers.h"
#include "engine/listener/handoff/handoff.h"

namespace veyra::listener::server {

namespace in = adapter::inbound;
using constant::Task;

// The given additions, or, when there are none (a built-in slot), inbound name `defaultName`
// and empty special rules.
in::Additions DefaultAdditions(in::Additions given, std::string_view defaultName);

// The listener handler of a server: its tunnel, inbound kind, additions and mux settings.
Result<std::shared_ptr<handoff::ListenerHandler>> NewHandler(constant::Tunnel* tunnel,
                                                             constant::Type type,
                                                             const in::Additions& additions,
                                                             const config::MuxOption& mux);

// The Listen text split at every ","; each piece is used unchanged.
std::vector<std::string> SplitListen(const std::string& listen);

// A built-in server slot's URL text ("scheme://user:password@host:port"): the address and the
// user information, decoded.
struct ServerURL {
  std::string Addr, User, Password;
};
Result<ServerURL> ParseServerURL(std::string_view text);

// The sockets of one server, in the order opened. Loops end once Close has run; a failed accept
// or a socket read error that is not a close waits 5 ms before the next try, so running out of
// descriptors does not spin a core.
class Sockets {
 public:
  Sockets();
  ~Sockets();  // Close
  Sockets(const Sockets&) = delete;
  Sockets& operator=(const Sockets&) = delete;

  // The inbound listen operation.
  Result<in::TcpListenerPtr> OpenTCP(const std::string& addr);
  // The inbound packet-listen operation, then address reuse (a failure is the warning
  // "Failed to Reuse UDP Address: %s").
  Result<std::shared_ptr<net::UdpConn>> OpenUDP(const std::string& addr);

  // Serves one accepted connection; owns it. Runs on the connection's own executor.
  using ConnHandler = std::function<Task<void>(constant::StreamPtr)>;
  void ServeTCP(const in::TcpListenerPtr& l, ConnHandler handler);
  // Takes one datagram with its release function (called exactly once, by the handler or by
  // whatever it hands the datagram to). Runs on the socket's executor.
  using DatagramHandler = std::function<void(constant::WaitReadResult)>;
  void ServeUDP(const std::shared_ptr<net::UdpConn>& pc, DatagramHandler handler);

  bool Closed() const;
  // Sets the closed flag, then closes the TCP listeners and the UDP sockets; the last close
  // error (these closes report none).
  Result<void> Close();
  // TCP listeners, then UDP sockets, each in listen order.
  std::vector<constant::Addr> AddrList() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace veyra::listener::server
