// The transparent-proxy inbound (Linux, IP_TRANSPARENT; needs CAP_NET_ADMIN): TCP connections
// and UDP datagrams the packet filter delivered to its port while they keep their original
// destination.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/tunnel.h"
#include "engine/listener/redir/redir.h"

namespace veyra::listener::tproxy {

namespace in = adapter::inbound;

// The TCP side; its connections' destination is their accepted local address.
using Listener = redir::Listener;

class UDPListener {
 public:
  struct State;
  explicit UDPListener(std::shared_ptr<State> s);
  ~UDPListener();  // closes
  UDPListener(const UDPListener&) = delete;
  UDPListener& operator=(const UDPListener&) = delete;

  std::string Address() const;
  const std::string& RawAddress() const;
  Result<void> Close();

 private:
  std::shared_ptr<State> s_;
};

// Without additions: in-name "DEFAULT-TPROXY", empty special rules. A transparent option the
// system refuses fails the start with the system's error, the socket released.
Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions = {});
Result<std::unique_ptr<UDPListener>> NewUDP(const std::string& addr, constant::Tunnel* tunnel,
                                            in::Additions additions = {});

// IP_TRANSPARENT (and IPV6_TRANSPARENT on an IPv6 socket).
Result<void> SetTransparent(int fd);

}  // namespace veyra::listener::tproxy
