// An engine Dialer made of a proxy: its stream and packet dials are connections that proxy
// opens, recorded as the engine's own (inner) connections. Also the same dialer addressed by
// socks-style address records, optionally looked up by proxy name at every dial and optionally
// slowed down after a run of failures.
#pragma once

#include <memory>
#include <string>

#include "engine/component/slowdown/slowdown.h"
#include "engine/constant/adapters.h"

namespace veyra::component::proxydialer {

// `statistic`: wrap every connection in a statistics tracker.
std::shared_ptr<constant::Dialer> New(std::shared_ptr<constant::ProxyAdapter> proxy,
                                      std::shared_ptr<constant::Dialer> dialer, bool statistic);
// The proxy of that name in the tunnel's current table, with statistics; "proxyName[%s] not
// found" when there is none.
Result<std::shared_ptr<constant::Dialer>> NewByName(const std::string& proxyName,
                                                    std::shared_ptr<constant::Dialer> dialer);

// A destination as a socks address: a domain name or an IP, and a port.
struct SocksAddr {
  std::string Host;  // set for a domain name
  netip::Addr IP;    // set for an address
  std::uint16_t Port = 0;

  // host:port, an IPv6 address in brackets.
  std::string String() const;
};

class SocksAddrDialer {
 public:
  virtual ~SocksAddrDialer() = default;
  virtual constant::Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                                                const std::string& network,
                                                                const SocksAddr& dst) = 0;
  virtual constant::Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                                       const SocksAddr& dst) = 0;
  // Replaces the dialer the proxy uses to reach its server.
  virtual void SetDialer(std::shared_ptr<constant::Dialer> dialer) = 0;
};

std::shared_ptr<SocksAddrDialer> NewSocksAddrDialer(std::shared_ptr<constant::ProxyAdapter> proxy,
                                                    std::shared_ptr<constant::Dialer> dialer,
                                                    bool statistic);
// Looks the proxy up at every dial (so an apply is picked up); an empty name dials with
// `dialer` itself.
std::shared_ptr<SocksAddrDialer> NewByNameSocksAddrDialer(std::shared_ptr<constant::Dialer> dialer,
                                                          std::string proxyName);

// Every dial of the embedded dialer goes through slowdown::Do.
class SlowDownSocksAddrDialer final : public SocksAddrDialer {
 public:
  SlowDownSocksAddrDialer(std::shared_ptr<SocksAddrDialer> d, std::shared_ptr<slowdown::SlowDown> s)
      : inner_(std::move(d)), Slowdown(std::move(s)) {}

  constant::Task<Result<constant::ConnPtr>> DialContext(const context::Context& ctx,
                                                        const std::string& network,
                                                        const SocksAddr& dst) override;
  constant::Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                               const SocksAddr& dst) override;
  void SetDialer(std::shared_ptr<constant::Dialer> dialer) override {
    inner_->SetDialer(std::move(dialer));
  }

 private:
  std::shared_ptr<SocksAddrDialer> inner_;

 public:
  std::shared_ptr<slowdown::SlowDown> Slowdown;
};

}  // namespace veyra::component::proxydialer
