// How the upstreams reach their servers. The routing-aware DNS dialer lives above this package
// (in the tunnel), which registers its factory at start-up; until then upstreams dial directly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"
#include "engine/constant/conn.h"

namespace veyra::dns {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // `address` is host:port; a network without "tcp" gives a connected datagram socket used as
  // a stream (one read, one datagram).
  virtual constant::Task<Result<constant::StreamPtr>> DialContext(const context::Context& ctx,
                                                                  std::string network,
                                                                  std::string address) const = 0;
  // A packet socket that sends to `address` (an IP and port), routed as DialContext routes it;
  // the QUIC upstreams run over it.
  virtual constant::Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                                       std::string network,
                                                                       std::string address) const;
};
using DialerPtr = std::shared_ptr<const Dialer>;

using DialerFactory = std::function<DialerPtr(component::resolver::ResolverPtr r,
                                              std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                              std::string proxyName, constant::DialOptions opts)>;
void SetDialerFactory(DialerFactory f);

DialerPtr NewDNSDialer(component::resolver::ResolverPtr r,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName,
                       constant::DialOptions opts);

}  // namespace veyra::dns
