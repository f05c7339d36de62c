/*
 * Chains the members of a group so that each hop is reached through the ones before it. proxies()
 * resolves the members into two lists: the hops that carry traffic and the chain used for
 * reporting. Stream and packet connections share one scheme, in which a base dialer is wrapped
 * once for each hop but the last, and the last hop then opens the connection through the result.
 * Queries resolve with blank metadata and touch off, so their answer can differ from the path a
 * real connection takes.
 */
#include "engine/adapter/outboundgroup/relay.h"

#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outboundgroup/option.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/log/log.h"

namespace veyra::adapter::outboundgroup {

using constant::AdapterType;

namespace {

// The last hop recorded itself; the chain entries before it follow, last to first. Direct
// members after the last hop are not on the path and are left out.
void AppendChain(constant::Connection& c, const ProxyPtr& last,
                 const std::vector<ProxyPtr>& chain) {
  // Searches from the back for the last hop. With chain A, G, B, DIRECT and last hop B, k stops at
  // 3 and the loop below appends G, then A.
  std::size_t k = chain.size();
  while (k > 0 && chain[k - 1] != last) --k;
  if (k == 0) return;
  for (std::size_t i = k - 1; i-- > 0;) c.AppendToChains(*chain[i]);
}

}  // namespace

Relay::Relay(GroupBaseSettings s, const GroupCommonOption& option)
    : GroupBase(std::move(s), Filters{}), hidden_(option.Hidden), icon_(option.Icon) {}

// Follows each member through Unwrap until it answers null, adding every step to the chain. The
// chain therefore contains each hop itself, which AppendChain relies on to find the last one.
std::pair<std::vector<ProxyPtr>, std::vector<ProxyPtr>> Relay::proxies(const constant::Metadata& m,
                                                                       bool touch) const {
  Members members = GetMembers(touch);
  std::vector<ProxyPtr> hops, chain;
  for (const auto& member : *members) {
    chain.push_back(member);
    ProxyPtr hop = member;
    // A group answers the member it would use; bounded so that a loop of groups cannot hang.
    for (int depth = 0; depth < 64; ++depth) {
      ProxyPtr next = hop->Unwrap(m, touch);
      if (!next) break;
      chain.push_back(next);
      hop = std::move(next);
    }
    // Skipped as a hop only: the member and its group levels are already in the chain.
    if (hop->Type() == AdapterType::Direct || hop->Type() == AdapterType::Compatible) continue;
    hops.push_back(std::move(hop));
  }
  return {std::move(hops), std::move(chain)};
}

Task<Result<ConnPtr>> Relay::DialContext(const context::Context& ctx, const MetadataPtr& m,
                                         const DialOptions& opts) {
  auto [hops, chain] = proxies(*m, true);
  DialOptions all = GetDialOptions(opts);
  // All members resolved to direct or compatible ones, so the connection goes out directly with
  // the group's dial options.
  if (hops.empty()) {
    auto direct = outbound::NewDirect();
    co_return co_await direct->DialContext(ctx, m, all);
  }
  if (hops.size() == 1) co_return co_await hops.front()->DialContext(ctx, m, all);
  std::shared_ptr<constant::Dialer> d =
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(all));
  // Each round wraps the dialer built so far. For hops A, B, C the result dials B through A, and C
  // then uses it to reach its own server. The dial options enter only at the base dialer, which
  // makes the first connection.
  for (std::size_t i = 0; i + 1 < hops.size(); ++i)
    d = component::proxydialer::New(hops[i], std::move(d), false);
  auto c = co_await hops.back()->DialContextWithDialer(ctx, *d, m);
  if (!c) co_return c;
  AppendChain(**c, hops.back(), chain);
  (*c)->AppendToChains(*this);
  co_return c;
}

Task<Result<PacketConnPtr>> Relay::ListenPacketContext(const context::Context& ctx,
                                                       const MetadataPtr& m,
                                                       const DialOptions& opts) {
  auto [hops, chain] = proxies(*m, true);
  DialOptions all = GetDialOptions(opts);
  if (hops.empty()) {
    auto direct = outbound::NewDirect();
    co_return co_await direct->ListenPacketContext(ctx, m, all);
  }
  if (hops.size() == 1) co_return co_await hops.front()->ListenPacketContext(ctx, m, all);
  std::shared_ptr<constant::Dialer> d =
      std::make_shared<component::dialer::Dialer>(component::dialer::NewDialer(all));
  // Same nesting as in DialContext; only the last hop is asked for a packet connection.
  for (std::size_t i = 0; i + 1 < hops.size(); ++i)
    d = component::proxydialer::New(hops[i], std::move(d), false);
  auto pc = co_await hops.back()->ListenPacketWithDialer(ctx, *d, m);
  if (!pc) co_return pc;
  AppendChain(**pc, hops.back(), chain);
  (*pc)->AppendToChains(*this);
  co_return pc;
}

// Walks from the last hop to the first. A hop with SupportUOT settles the answer as true, so the
// hops before it are not asked; any other hop must also accept UDP through a dialer. With hops A,
// B where B has SupportUOT, A is never checked. No hops gives true, matching the direct outbound
// used then.
bool Relay::SupportUDP() const {
  auto [hops, chain] = proxies(constant::Metadata{}, false);
  for (std::size_t i = hops.size(); i-- > 0;) {
    const auto& hop = hops[i];
    if (!hop->SupportUDP()) return false;
    if (hop->SupportUOT()) return true;
    auto w = hop->SupportWithDialer();
    if (w != constant::NetWork::UDP && w != constant::NetWork::ALLNet) return false;
  }
  return true;
}

std::string Relay::Addr() const {
  auto [hops, chain] = proxies(constant::Metadata{}, false);
  return hops.empty() ? std::string() : hops.back()->Addr();
}

Result<std::string> Relay::MarshalJSON() const {
  auto j = BaseJSON();
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  return j.dump();
}

std::shared_ptr<Relay> NewRelay(const GroupCommonOption& option,
                                std::vector<ProviderPtr> providers) {
  log::Warnln("The group [%s] with relay type is deprecated, please using dialer-proxy instead",
              option.Name);
  // Filled by hand rather than through SettingsOf: the test timeout is fixed at 5000 ms and the
  // failure limit at 5, whatever the record says, and its filters are not applied.
  GroupBaseSettings s;
  s.Name = option.Name;
  s.Type = AdapterType::Relay;
  s.Interface = option.Interface;
  s.RoutingMark = option.RoutingMark;
  s.TestTimeout = 5000;
  s.MaxFailedTimes = 5;
  s.Providers = std::move(providers);
  s.Now = option.Now;
  return std::make_shared<Relay>(std::move(s), option);
}

}  // namespace veyra::adapter::outboundgroup
