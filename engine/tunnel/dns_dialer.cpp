/*
 * Opens the connections that DNS upstreams run over. A dial parses its address into fresh
 * Metadata, Choose turns the configured adapter or name into a Way, and the connection is then
 * opened either by the component dialer or by the chosen proxy. Connections opened by a proxy are
 * wrapped in a statistics tracker before they are returned. RegisterDNSDialer installs the factory
 * through which the dns code gets these dialers, so it has to run before that code asks for one.
 */
#include "engine/tunnel/dns_dialer.h"

#include "engine/common/errors/gofmt.h"
#include "engine/common/net/packet_conn.h"
#include "engine/component/dialer/dialer.h"
#include "engine/dns/dialer.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tracked_conn.h"
#include "engine/tunnel/tunnel.h"

namespace veyra::tunnel {

namespace dialer = component::dialer;
using constant::Metadata;

// What Choose decided for one dial. The rule is set only when the rules were consulted, so it is
// null for a fixed adapter, a named proxy or a direct dial.
struct DNSDialer::Way {
  std::shared_ptr<constant::ProxyAdapter> proxy;  // none: direct
  rules::common::RulePtr rule;
  constant::DialOptions opts;
};

namespace {

Error NoUDP(const constant::ProxyAdapter& p) {
  return Errorf("proxy adapter [%s] UDP is not supported", p.Name());
}

std::string AddrText(const Metadata& m) {
  return netip::JoinHostPort(m.DstIP.Unmap().String(), m.DstPort);
}

}  // namespace

DNSDialer::DNSDialer(component::resolver::ResolverPtr r,
                     std::shared_ptr<constant::ProxyAdapter> proxyAdapter, std::string proxyName,
                     constant::DialOptions opts)
    : r_(std::move(r)),
      proxyAdapter_(std::move(proxyAdapter)),
      proxyName_(std::move(proxyName)),
      opts_(std::move(opts)) {}

// Fills DstIP through r_ and keeps Host. An address that is already valid returns at once, so a
// second call in the same dial costs no lookup. On failure DstIP is left as it was.
constant::Task<Result<void>> DNSDialer::Resolve(const context::Context& ctx, Metadata& m) const {
  if (m.DstIP.IsValid()) co_return Result<void>();
  auto ip = co_await component::resolver::ResolveIPWithResolver(ctx, m.Host, r_);
  if (!ip) co_return Unexpected(ip.error());
  m.DstIP = *ip;
  co_return Result<void>();
}

// The first match wins: the adapter, then "RULES", then a table entry with that name, then an
// interface of that name. An empty name leaves proxy null, which the callers take as a direct
// dial.
constant::Task<Result<DNSDialer::Way>> DNSDialer::Choose(const context::Context& ctx,
                                                         Metadata& m) const {
  // Starts from a copy of opts_, so an interface option added below stays with this dial and never
  // reaches the shared dialer.
  Way w{nullptr, nullptr, opts_};
  if (proxyAdapter_) {
    w.proxy = proxyAdapter_;
  } else if (proxyName_ == "RULES") {
    // The rules are matched with DstIP already filled in, and a failed lookup ends the dial before
    // any rule is tried.
    if (auto r = co_await Resolve(ctx, m); !r) co_return Unexpected(r.error());
    auto choice = co_await ResolveMetadata(m);
    if (!choice) co_return Unexpected(choice.error());
    w.proxy = choice->Proxy;
    w.rule = choice->Rule;
  } else if (!proxyName_.empty()) {
    auto proxies = Proxies();
    // A null entry in the table counts as absent and falls through to the interface case. A proxy
    // that shares its name with an interface hides that interface.
    if (auto it = proxies->find(proxyName_); it != proxies->end() && it->second) {
      w.proxy = it->second;
    } else {
      // The name is not checked here; an interface that does not exist shows up as an error from
      // the dial itself.
      w.opts.push_back(dialer::WithInterface(proxyName_));
    }
  }
  co_return w;
}

constant::Task<Result<constant::StreamPtr>> DNSDialer::DialContext(const context::Context& ctx,
                                                                   std::string network,
                                                                   std::string address) const {
  // Shared because the proxy and the tracker are both handed this same object.
  auto m = std::make_shared<Metadata>();
  m->Type = constant::Type::INNER;
  if (auto r = m->SetRemoteAddress(address); !r) co_return Unexpected(r.error());
  // Matches by substring, so "tcp4" is TCP too, and whatever lacks "tcp" takes the packet path.
  bool udp = network.find("tcp") == std::string::npos;
  if (udp) {
    m->NetWork = constant::NetWork::UDP;
    // Packet dials need an IP in each branch below, for AddrText or for UDPAddr, so the name is
    // resolved before the choice.
    if (auto r = co_await Resolve(ctx, *m); !r) co_return Unexpected(r.error());
  }
  auto way = co_await Choose(ctx, *m);
  if (!way) co_return Unexpected(way.error());
  auto& proxy = way->proxy;

  if (udp) {
    if (!proxy) {
      // Dials the address found above instead of the original text, which avoids a second lookup
      // of the name.
      auto c = co_await dialer::DialContext(ctx, network, AddrText(*m), way->opts);
      if (!c) co_return Unexpected(c.error());
      co_return constant::StreamPtr(std::move(*c));
    }
    if (!proxy->SupportUDP()) co_return Unexpected(NoUDP(*proxy));
    auto pc = co_await proxy->ListenPacketContext(ctx, m, way->opts);
    if (!pc) {
      LogMetadataErr(*m, way->rule.get(), *proxy, pc.error());
      co_return Unexpected(pc.error());
    }
    // Logged before the next statement moves the connection out of pc.
    LogMetadata(*m, way->rule.get(), **pc);
    auto t = statistic::NewUDPTracker(std::move(*pc), statistic::DefaultManager(), m,
                                      way->rule.get(), 0, 0, false);
    auto dst = m->UDPAddr();
    if (!dst) {  // cannot happen: the record was resolved above
      t->Close();
      co_return Unexpected(Error::New("udp addr invalid"));
    }
    auto enhanced = net::NewEnhancePacketConn(std::make_unique<TrackedPacketConn>(std::move(t)));
    // From the inside out: the proxy's connection, its tracker, the enhanced wrapper, and the
    // binding to dst that lets the caller read and write without naming a peer.
    co_return net::NewBindPacketConn(std::move(enhanced), constant::MakeUDPAddr(*dst));
  }

  if (!proxy) {
    auto opts = way->opts;
    // On this path the host may still be a name, so the dialer gets the original text together
    // with r_ to look it up.
    opts.push_back(dialer::WithResolver(r_));
    auto c = co_await dialer::DialContext(ctx, network, address, std::move(opts));
    if (!c) co_return Unexpected(c.error());
    co_return constant::StreamPtr(std::move(*c));
  }
  // An L3 proxy is given an IP and no host name. Resolve has to come before the clear, because it
  // reads Host.
  if (proxy->IsL3Protocol(*m)) {
    if (auto r = co_await Resolve(ctx, *m); !r) co_return Unexpected(r.error());
    m->Host.clear();
  }
  // Other proxies can receive the host name unresolved; DstIP is then set only if the address held
  // an IP or the rules path resolved it.
  auto c = co_await proxy->DialContext(ctx, m, way->opts);
  if (!c) {
    LogMetadataErr(*m, way->rule.get(), *proxy, c.error());
    co_return Unexpected(c.error());
  }
  LogMetadata(*m, way->rule.get(), **c);
  auto t = statistic::NewTCPTracker(std::move(*c), statistic::DefaultManager(), m, way->rule.get(),
                                    0, 0, false);
  co_return std::make_unique<TrackedConn>(std::move(t));
}

// Follows the packet path of DialContext whatever the network says; that text is used only by the
// direct branch. The result is not bound to the address, so the caller names the peer for each
// datagram.
constant::Task<Result<constant::PacketConnPtr>> DNSDialer::ListenPacket(const context::Context& ctx,
                                                                        std::string network,
                                                                        std::string address) const {
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::UDP;
  m->Type = constant::Type::INNER;
  if (auto r = m->SetRemoteAddress(address); !r) co_return Unexpected(r.error());
  if (auto r = co_await Resolve(ctx, *m); !r) co_return Unexpected(r.error());
  auto way = co_await Choose(ctx, *m);
  if (!way) co_return Unexpected(way.error());
  auto& proxy = way->proxy;
  if (!proxy) {
    auto d = dialer::NewDialer(way->opts);
    co_return co_await d.ListenPacket(ctx, network, "",
                                      netip::AddrPort(m->DstIP.Unmap(), m->DstPort));
  }
  if (!proxy->SupportUDP()) co_return Unexpected(NoUDP(*proxy));
  auto pc = co_await proxy->ListenPacketContext(ctx, m, way->opts);
  if (!pc) {
    LogMetadataErr(*m, way->rule.get(), *proxy, pc.error());
    co_return Unexpected(pc.error());
  }
  LogMetadata(*m, way->rule.get(), **pc);
  auto t = statistic::NewUDPTracker(std::move(*pc), statistic::DefaultManager(), m, way->rule.get(),
                                    0, 0, false);
  co_return std::make_unique<TrackedPacketConn>(std::move(t));
}

// The dialer is const and keeps the state of a dial in local Metadata and Way objects, so one
// instance can serve several dials.
std::shared_ptr<const DNSDialer> NewDNSDialer(component::resolver::ResolverPtr r,
                                              std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                                              std::string proxyName, constant::DialOptions opts) {
  return std::make_shared<const DNSDialer>(std::move(r), std::move(proxyAdapter),
                                           std::move(proxyName), std::move(opts));
}

namespace {

// Adapts DNSDialer to the dns::Dialer interface and shares its ownership.
class UpstreamDialer final : public dns::Dialer {
 public:
  explicit UpstreamDialer(std::shared_ptr<const DNSDialer> d) : d_(std::move(d)) {}
  constant::Task<Result<constant::StreamPtr>> DialContext(const context::Context& ctx,
                                                          std::string network,
                                                          std::string address) const override {
    // Hands back the inner task without awaiting it. That task keeps ctx as a reference, so the
    // caller's context must outlive it, while the strings are moved into the task's own
    // parameters.
    return d_->DialContext(ctx, std::move(network), std::move(address));
  }
  constant::Task<Result<constant::PacketConnPtr>> ListenPacket(const context::Context& ctx,
                                                               std::string network,
                                                               std::string address) const override {
    return d_->ListenPacket(ctx, std::move(network), std::move(address));
  }

 private:
  std::shared_ptr<const DNSDialer> d_;
};

}  // namespace

void RegisterDNSDialer() {
  // Each call of the factory builds a separate DNSDialer with its own resolver, target and
  // options.
  dns::SetDialerFactory([](component::resolver::ResolverPtr r,
                           std::shared_ptr<constant::ProxyAdapter> proxyAdapter,
                           std::string proxyName, constant::DialOptions opts) -> dns::DialerPtr {
    return std::make_shared<UpstreamDialer>(
        NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName), std::move(opts)));
  });
}

}  // namespace veyra::tunnel
