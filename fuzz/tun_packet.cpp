// Packets from the TUN device: any bytes are refused or parsed, a packet whose checksums verify
// still verifies after the NAT rewrote it either way, and a partial checksum is followed and
// completed without reading past the packet.
#include <cstdlib>
#include <vector>

#include "engine/listener/tun/nat.h"

using namespace veyra::listener::tun;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Nat nat(
      NatFamily{*veyra::netip::Addr::Parse("198.18.0.1"), *veyra::netip::Addr::Parse("198.18.0.2")},
      NatFamily{*veyra::netip::Addr::Parse("fdfe::1"), *veyra::netip::Addr::Parse("fdfe::2")}, 4321,
      5353, 64);
  // The first byte's low bit marks the checksum partial, as a device with offloads hands it.
  if (size == 0) return 0;
  bool partial = (data[0] & 1) != 0;
  std::vector<std::uint8_t> pkt(data + 1, data + size);
  auto v = ParsePacket(pkt);
  if (!v) return 0;
  v->partialCsum = partial;
  bool valid = !partial && ChecksumsValid(pkt);
  auto verdict = nat.Rewrite(pkt, *v, Nat::Clock::now());
  if (verdict == Nat::Verdict::Drop || verdict == Nat::Verdict::Pass) return 0;
  auto w = ParsePacket(pkt);
  if (!w) std::abort();
  if (valid && !ChecksumsValid(pkt)) std::abort();
  // The stack's answer on this flow is rewritten back to the flow's endpoints.
  if (verdict == Nat::Verdict::Forward) {
    auto s = nat.Lookup(w->proto, w->src.port());
    if (!s || s->src != v->src || s->dst != v->dst) std::abort();
    w->partialCsum = partial;
    RewritePacket(pkt, *w, w->dst, w->src);
    auto r = ParsePacket(pkt);
    if (!r) std::abort();
    r->partialCsum = partial;
    if (nat.Rewrite(pkt, *r, Nat::Clock::now()) != Nat::Verdict::Reply) std::abort();
    auto back = ParsePacket(pkt);
    if (!back || back->src != v->dst || back->dst != v->src) std::abort();
    if (valid && !ChecksumsValid(pkt)) std::abort();
    // Completing a partial sum stays within the packet, whatever the field held.
    back->partialCsum = partial;
    CompleteChecksum(pkt, *back);
  }
  return 0;
}
