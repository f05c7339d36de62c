/*
 * Redirects device flows to one listening port per protocol and maps the answers back. Rewrite
 * first recognises an answer by its endpoints and finds its flow by the pooled port; otherwise it
 * finds or opens the flow and points the packet at the listener. Lookup gives out the same
 * port-to-flow mapping. One mutex guards the LRU list and both indexes, which hold iterators into
 * that list and must change together with it.
 */
#include "engine/listener/tun/nat.h"

#include <functional>

namespace veyra::listener::tun {

namespace {
int Slot(std::uint8_t proto) { return proto == kProtoTCP ? 0 : 1; }
}  // namespace

std::size_t Nat::KeyHash::operator()(const Key& k) const {
  std::hash<netip::AddrPort> h;
  return (h(k.src) * 1000003u) ^ h(k.dst) ^ k.proto;
}

Nat::Nat(std::optional<NatFamily> v4, std::optional<NatFamily> v6, std::uint16_t tcpPort,
         std::uint16_t udpPort, std::size_t maxFlows)
    : v4_(std::move(v4)),
      v6_(std::move(v6)),
      tcpPort_(tcpPort),
      udpPort_(udpPort),
      // Never more than the pool holds.
      maxFlows_(std::min<std::size_t>(std::max<std::size_t>(maxFlows, 1), 65536 - kFirstPort)) {}

const NatFamily* Nat::FamilyOf(const netip::Addr& a) const {
  if (a.Is4() && v4_) return &*v4_;
  if (a.Is6() && v6_) return &*v6_;
  return nullptr;
}

// Needs mu_ held. The list node goes last because both index erasures read their keys through it.
void Nat::Drop(Lru::iterator it) {
  byKey_.erase(it->key);
  byPort_[Slot(it->key.proto)].erase(it->port);
  lru_.erase(it);
}

// Needs mu_ held until the caller has recorded the port, as nothing is reserved here. The limit
// counts TCP and UDP together, so a new UDP flow can evict a TCP one. Ports go round robin, 65535
// being followed by 10000.
std::optional<std::uint16_t> Nat::Allocate(std::uint8_t proto) {
  auto& used = byPort_[Slot(proto)];
  if (lru_.size() >= maxFlows_) Drop(std::prev(lru_.end()));
  // The table is bounded below the pool's size, so a free port is always found.
  for (std::size_t i = 0; i < 65536 - kFirstPort; ++i) {
    std::uint16_t p = next_[Slot(proto)];
    next_[Slot(proto)] = p == 65535 ? kFirstPort : static_cast<std::uint16_t>(p + 1);
    if (!used.contains(p)) return p;
  }
  return std::nullopt;
}

Nat::Verdict Nat::Rewrite(std::span<std::uint8_t> pkt, const PacketView& v, Clock::time_point now) {
  std::uint16_t listen = v.proto == kProtoTCP ? tcpPort_ : v.proto == kProtoUDP ? udpPort_ : 0;
  if (v.proto != kProtoTCP && v.proto != kProtoUDP) return Verdict::Drop;
  if (listen == 0) return Verdict::Pass;
  const NatFamily* fam = FamilyOf(v.dst.addr());
  if (!fam) return Verdict::Drop;
  std::lock_guard lock(mu_);
  // Tested before the flow lookup, since an answer's endpoints would otherwise be taken for a flow
  // of their own.
  if (v.src.addr() == fam->local && v.src.port() == listen && v.dst.addr() == fam->peer) {
    auto& ports = byPort_[Slot(v.proto)];
    auto it = ports.find(v.dst.port());
    if (it == ports.end()) return Verdict::Drop;
    auto e = it->second;
    e->seen = now;
    // splice relinks the node, so the iterators stored in both indexes stay valid.
    lru_.splice(lru_.begin(), lru_, e);
    RewritePacket(pkt, v, e->key.dst, e->key.src);
    return Verdict::Reply;
  }
  Key key{v.proto, v.src, v.dst};
  auto found = byKey_.find(key);
  Lru::iterator e;
  if (found != byKey_.end()) {
    e = found->second;
    e->seen = now;
    lru_.splice(lru_.begin(), lru_, e);
  } else {
    // Only a SYN opens a TCP flow; stray segments of a forgotten one are dropped.
    if (v.proto == kProtoTCP && (v.tcpFlags & (kTcpSyn | kTcpRst)) != kTcpSyn) return Verdict::Drop;
    auto port = Allocate(v.proto);
    if (!port) return Verdict::Drop;
    lru_.push_front(Entry{key, *port, now});
    e = lru_.begin();
    byKey_.emplace(key, e);
    byPort_[Slot(v.proto)].emplace(*port, e);
  }
  RewritePacket(pkt, v, netip::AddrPort(fam->peer, e->port), netip::AddrPort(fam->local, listen));
  return Verdict::Forward;
}

std::optional<NatSession> Nat::Lookup(std::uint8_t proto, std::uint16_t port) const {
  std::lock_guard lock(mu_);
  const auto& ports = byPort_[Slot(proto)];
  auto it = ports.find(port);
  if (it == ports.end()) return std::nullopt;
  return NatSession{it->second->key.src, it->second->key.dst};
}

std::size_t Nat::Size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace veyra::listener::tun
