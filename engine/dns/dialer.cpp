/*
 * Gives the DNS upstreams their dialer: one from the registered factory if there is one, otherwise
 * a DirectDialer over the engine's ordinary dialing functions. The factory is process-wide and
 * guarded by a mutex, and it is looked up once per NewDNSDialer call, so dialers made earlier keep
 * the kind they were made with.
 */
#include "engine/dns/dialer.h"

#include <mutex>

#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/options.h"

namespace veyra::dns {

namespace {

std::mutex mu;
// Hold mu while using the returned reference.
DialerFactory& Factory() {
  static DialerFactory f;
  return f;
}

class DirectDialer final : public Dialer {
 public:
  DirectDialer(component::resolver::ResolverPtr r, constant::DialOptions opts)
      : r_(std::move(r)), opts_(std::move(opts)) {}
  constant::Task<Result<constant::StreamPtr>> DialContext(const context::Context& ctx,
                                                          std::string network,
                                                          std::string address) const override {
    // Works on a copy, since the method is const and the resolver option must not pile up in opts_
    // from one dial to the next.
    auto opts = opts_;
    if (r_) opts.push_back(component::dialer::WithResolver(r_));
    auto c = co_await component::dialer::DialContext(ctx, network, address, std::move(opts));
    if (!c) co_return Unexpected(c.error());
    co_return constant::StreamPtr(std::move(*c));
  }
  constant::Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                               std::string network,
                                                               std::string address) const override {
    auto ap = netip::AddrPort::Parse(address);
    if (!ap) co_return Unexpected(Error::New("listen packet: " + address + " is not an IP and port"));
    co_return co_await component::dialer::ListenPacket(ctx, network, "", *ap, opts_);
  }

 private:
  component::resolver::ResolverPtr r_;
  constant::DialOptions opts_;
};

}  // namespace

// The fallback for dialers that override DialContext only; it fails when awaited, without opening
// anything.
constant::Task<Result<constant::PacketConnPtr>> Dialer::ListenPacket(const context::Context&,
                                                                     std::string,
                                                                     std::string) const {
  co_return Unexpected(Error::New("this dialer cannot listen for packets"));
}

void SetDialerFactory(DialerFactory f) {
  std::lock_guard lock(mu);
  Factory() = std::move(f);
}

DialerPtr NewDNSDialer(component::resolver::ResolverPtr r,
                       std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName,
                       constant::DialOptions opts) {
  DialerFactory f;
  {
    std::lock_guard lock(mu);
    // Copied under the lock but called after it is released, so a slow factory, or one that calls
    // back into this file, cannot block on mu.
    f = Factory();
  }
  if (f) return f(std::move(r), std::move(proxyAdapter), std::move(proxyName), std::move(opts));
  return std::make_shared<DirectDialer>(std::move(r), std::move(opts));
}

}  // namespace veyra::dns
