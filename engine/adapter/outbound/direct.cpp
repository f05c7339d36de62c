/*
 * Connects straight to the destination and guards against traffic that comes back into the engine.
 * Both dial paths follow the same order: the loopback detector checks the metadata, the dialer
 * opens the socket with this outbound's options, and the result is wrapped first as an engine
 * connection and then by the detector. The factories differ in name, type and options, and each
 * gives its outbound a new detector.
 */
#include "engine/adapter/outbound/direct.h"

#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"

namespace veyra::adapter::outbound {

namespace dialer = component::dialer;
namespace resolver = component::resolver;

Task<Result<ConnPtr>> Direct::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                          const DialOptions& opts) {
  // Checked before dialing, so a refused connection never opens a socket.
  if (auto r = loopBack_.CheckConn(*m); !r) co_return Unexpected(r.error());
  DialOptions all = opts;
  // The destination may still be a host name here, so the dialer is given the resolver to use for
  // it. GetDialOptions then appends the outbound's own settings after it.
  all.push_back(dialer::WithResolver(resolver::DirectHostResolver()));
  all = GetDialOptions(std::move(all));
  auto c = co_await dialer::DialContext(ctx, "tcp", m->RemoteAddress(), std::move(all));
  if (!c) co_return Unexpected(c.error());
  co_return loopBack_.NewConn(NewConn(std::move(*c), *this));
}

Task<Result<PacketConnPtr>> Direct::ListenPacketContext(const context::Context& ctx,
                                                        const MetadataPtr& m,
                                                        const DialOptions& opts) {
  if (auto r = loopBack_.CheckPacketConn(*m); !r) co_return Unexpected(r.error());
  if (!m->Resolved()) {
    auto ip =
        co_await resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DirectHostResolver());
    if (!ip) co_return Unexpected(Error::New("can't resolve ip"));
    // AddrPort() below needs an IP. The metadata is shared, so the caller sees the resolved
    // address too.
    m->DstIP = *ip;
  }
  auto pc = co_await dialer::ListenPacket(ctx, "udp", "", m->AddrPort(), GetDialOptions(opts));
  if (!pc) co_return Unexpected(pc.error());
  co_return loopBack_.NewPacketConn(NewPacketConn(std::move(*pc), *this));
}

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option) {
  BaseParams p;
  p.Name = option.Name;
  p.Type = constant::AdapterType::Direct;
  p.UDP = true;
  p.TFO = option.TFO;
  p.MPTCP = option.MPTCP;
  p.Interface = option.Interface;
  p.RoutingMark = option.RoutingMark;
  p.Prefer = constant::NewDNSPrefer(option.IPVersion);
  return std::make_shared<Direct>(std::move(p), component::loopback::NewDetector());
}

// The other parameters keep their defaults, so GetDialOptions returns the caller's list unchanged.
std::shared_ptr<Direct> NewDirect() {
  BaseParams p;
  p.Name = "DIRECT";
  p.Type = constant::AdapterType::Direct;
  p.UDP = true;
  return std::make_shared<Direct>(std::move(p), component::loopback::NewDetector());
}

std::shared_ptr<Direct> NewCompatible() {
  BaseParams p;
  p.Name = "COMPATIBLE";
  p.Type = constant::AdapterType::Compatible;
  p.UDP = true;
  return std::make_shared<Direct>(std::move(p), component::loopback::NewDetector());
}

}  // namespace veyra::adapter::outbound
