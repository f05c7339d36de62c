// Port forwards: TCP connections and UDP datagrams accepted on a local address go to the
// routing core with one fixed destination, optionally through a fixed proxy.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/net/udp_conn.h"
#include "engine/constant/tunnel.h"

namespace veyra::listener::tunnel {

namespace in = adapter::inbound;

class Listener {
 public:
  struct State;
  explicit Listener(std::shared_ptr<State> s);
  ~Listener();  // closes
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::string Address() const;
  const std::string& RawAddress() const;
  // Stops accepting; connections already handed over go on.
  Result<void> Close();

 private:
  std::shared_ptr<State> s_;
};

class PacketConn {
 public:
  struct State;
  explicit PacketConn(std::shared_ptr<State> s);
  ~PacketConn();  // closes
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  std::string Address() const;
  const std::string& RawAddress() const;
  Result<void> Close();

 private:
  std::shared_ptr<State> s_;
};

// The socket is opened first, so a listen error wins over a bad target; a bad target
// ("invalid target address %s") releases the socket before returning. A non-empty proxy
// becomes a special-proxy addition ahead of `additions`.
Result<std::unique_ptr<Listener>> New(const std::string& addr, const std::string& target,
                                      const std::string& proxy, constant::Tunnel* tunnel,
                                      in::Additions additions = {});
Result<std::unique_ptr<PacketConn>> NewUDP(const std::string& addr, const std::string& target,
                                           const std::string& proxy, constant::Tunnel* tunnel,
                                           in::Additions additions = {});

}  // namespace veyra::listener::tunnel
