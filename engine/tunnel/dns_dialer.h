// The dialer of the DNS upstreams: straight out, bound to an interface, through one named proxy
// or through the rules, with every connection through a proxy listed in the statistics (but not
// counted in the traffic totals).
#pragma once

#include <memory>
#include <string>

#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"

namespace veyra::tunnel {

class DNSDialer {
 public:
  // `proxyName`: a proxy of the proxy table, "RULES", an interface name, or empty (direct).
  // `proxyAdapter`, when set, wins over the name.
  DNSDialer(component::resolver::ResolverPtr r,
            std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName,
            constant::DialOptions opts);

  // `address` is host:port. A network without "tcp" gives a packet connection bound to the
  // address, used as a stream.
  constant::Task<Result<constant::StreamPtr>> DialContext(const context::Context& ctx,
                                                          std::string network,
                                                          std::string address) const;
  constant::Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                               std::string network,
                                                               std::string address) const;

 private:
  struct Way;
  constant::Task<Result<Way>> Choose(const context::Context& ctx, constant::Metadata& m) const;
  constant::Task<Result<void>> Resolve(const context::Context& ctx, constant::Metadata& m) const;

  component::resolver::ResolverPtr r_;
  std::shared_ptr<constant::ProxyAdapter> proxyAdapter_;
  std::string proxyName_;
  constant::DialOptions opts_;
};

std::shared_ptr<const DNSDialer> NewDNSDialer(component::resolver::ResolverPtr r,
                                              std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                              std::string proxyName,
                                              constant::DialOptions opts = {});

// Makes the DNS upstreams (engine/dns) dial through NewDNSDialer; called once at start-up.
void RegisterDNSDialer();

}  // namespace veyra::tunnel
