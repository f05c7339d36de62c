// The redirect inbound: TCP connections the packet filter redirected to its port, each sent
// on to the destination it had before the redirection (Linux: SO_ORIGINAL_DST).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/adapter/inbound/inbound.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/netip/netip.h"
#include "engine/constant/tunnel.h"

namespace veyra::listener::redir {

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
  Result<void> Close();

 private:
  std::shared_ptr<State> s_;
};

// Without additions: in-name "DEFAULT-REDIR", empty special rules.
Result<std::unique_ptr<Listener>> New(const std::string& addr, constant::Tunnel* tunnel,
                                      in::Additions additions = {});

// Where an accepted connection was headed; nothing closes it unserved.
using DstLookup = std::optional<netip::AddrPort> (*)(constant::Stream& conn);
// The accept side the transparent inbound shares: a connection whose destination is unknown or
// is its own local address (it came straight to the port) is closed without a log line; the
// others get the keep-alive settings and go to the routing core as `type`.
std::unique_ptr<Listener> Serve(in::TcpListenerPtr sock, const std::string& addr,
                                constant::Tunnel* tunnel, in::Additions additions,
                                constant::Type type, DstLookup lookup);

// The destination of an accepted socket before the redirection; nothing when the filter has
// none for it (not redirected at all).
std::optional<netip::AddrPort> OriginalDst(int fd);
// An address of a sockaddr_in or sockaddr_in6 (IPv4-mapped addresses unmapped).
std::optional<netip::AddrPort> FromSockaddr(const void* sa, std::size_t len);

}  // namespace veyra::listener::redir
