/*
 * Reads, changes and builds raw IPv4 and IPv6 packets that carry TCP or UDP. ParsePacket checks
 * the lengths and yields a PacketView; RewritePacket and CompleteChecksum then index by its
 * offsets without checking again, so they need the same bytes the view was parsed from. Checksums
 * come from three parts: SumBytes adds 16-bit words, FoldSum turns a sum into a field value, and
 * AdjustChecksum updates a field from the changed bytes alone. BuildUdpPacket works the other way,
 * from endpoints and payload to a finished packet.
 */
#include "engine/listener/tun/packet.h"

#include <array>
#include <cstring>

namespace veyra::listener::tun {

namespace {

// Big-endian read with no bounds check: the caller has checked the length before.
std::uint16_t Get16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
void Put16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

netip::Addr AddrAt(std::span<const std::uint8_t> b, std::size_t at, int version) {
  if (version == 4) return netip::Addr::From4({b[at], b[at + 1], b[at + 2], b[at + 3]});
  std::array<std::uint8_t, 16> a;
  std::memcpy(a.data(), b.data() + at, 16);
  return netip::Addr::From16(a);
}

// The bytes of an address as the packet stores it (4 or 16).
std::span<const std::uint8_t> Raw(const netip::Addr& a) {
  // As16 keeps an IPv4 address in the last 4 of its 16 bytes, hence the offset of 12.
  const auto& b = a.As16();
  return a.Is4() ? std::span<const std::uint8_t>(b).subspan(12) : std::span<const std::uint8_t>(b);
}

std::size_t L4ChecksumOffset(std::uint8_t proto) { return proto == kProtoTCP ? 16 : 6; }

}  // namespace

std::optional<PacketView> ParsePacket(std::span<const std::uint8_t> pkt) {
  if (pkt.empty()) return std::nullopt;
  PacketView v;
  std::size_t end = 0;
  v.version = pkt[0] >> 4;
  if (v.version == 4) {
    if (pkt.size() < 20) return std::nullopt;
    // The low nibble counts 4-byte words: 0x45 gives 5 * 4 = 20, a header without options.
    std::size_t ihl = static_cast<std::size_t>(pkt[0] & 0x0f) * 4;
    end = Get16(pkt, 2);
    if (ihl < 20 || end < ihl || end > pkt.size()) return std::nullopt;
    // The mask leaves out 0x4000 (don't fragment), so a packet with just that bit passes.
    if ((Get16(pkt, 6) & 0x3fff) != 0) return std::nullopt;  // a fragment: MF or an offset
    v.proto = pkt[9];
    v.l4Offset = ihl;
  } else if (v.version == 6) {
    if (pkt.size() < 40) return std::nullopt;
    // The IPv6 length field does not count the fixed 40-byte header, while IPv4's total length
    // includes its own.
    end = 40 + std::size_t{Get16(pkt, 4)};
    if (end > pkt.size()) return std::nullopt;
    v.proto = pkt[6];  // extension headers (fragments among them) are not followed
    v.l4Offset = 40;
  } else {
    return std::nullopt;
  }
  // Measured to the IP length, not to the buffer's end, so trailing bytes do not count as segment.
  std::size_t l4Len = end - v.l4Offset;
  if (v.proto == kProtoTCP) {
    if (l4Len < 20) return std::nullopt;
    // The high nibble counts 4-byte words: 0x80 gives 32, that is 12 bytes of options.
    std::size_t doff = static_cast<std::size_t>(pkt[v.l4Offset + 12] >> 4) * 4;
    if (doff < 20 || doff > l4Len) return std::nullopt;
    v.tcpFlags = pkt[v.l4Offset + 13];
  } else if (v.proto == kProtoUDP) {
    if (l4Len < 8) return std::nullopt;
    // The UDP length may be shorter than the IP payload but not longer; ReadDevice relies on this
    // when it cuts out the payload.
    std::size_t ulen = Get16(pkt, v.l4Offset + 4);
    if (ulen < 8 || ulen > l4Len) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::size_t srcAt = v.version == 4 ? 12 : 8, dstAt = v.version == 4 ? 16 : 24;
  v.src = netip::AddrPort(AddrAt(pkt, srcAt, v.version), Get16(pkt, v.l4Offset));
  v.dst = netip::AddrPort(AddrAt(pkt, dstAt, v.version), Get16(pkt, v.l4Offset + 2));
  return v;
}

// An odd last byte counts as the high half of a word: 12 34 56 sums to 0x1234 + 0x5600 = 0x6834.
// When calls are chained through `sum`, only the last piece may therefore have an odd length. The
// result can still exceed 16 bits; FoldSum finishes it.
std::uint32_t SumBytes(std::span<const std::uint8_t> data, std::uint32_t sum) {
  std::size_t i = 0;
  for (; i + 1 < data.size(); i += 2) sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
  if (i < data.size()) sum += static_cast<std::uint32_t>(data[i] << 8);
  // Folded as it goes, so no length of packet overflows.
  return (sum & 0xffff) + (sum >> 16);
}

// One fold may carry again, hence the loop: 0x1ffff becomes 0x10000, then 1, and is returned as
// 0xfffe.
std::uint16_t FoldSum(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::uint16_t AdjustChecksum(std::uint16_t field, std::span<const std::uint8_t> from,
                             std::span<const std::uint8_t> to) {
  // Example: field 0x1234, a word going from 0x0050 to 0x1f90. 0xedcb + 0xffaf + 0x1f90 = 0x20d0a,
  // folded 0x0d0c, inverted 0xf2f3.
  std::uint32_t sum = static_cast<std::uint16_t>(~field);
  for (std::size_t i = 0; i + 1 < from.size(); i += 2) {
    sum += static_cast<std::uint16_t>(~(from[i] << 8 | from[i + 1]));
    sum += static_cast<std::uint32_t>(to[i] << 8 | to[i + 1]);
  }
  return FoldSum(sum);
}

void RewritePacket(std::span<std::uint8_t> pkt, const PacketView& v, const netip::AddrPort& src,
                   const netip::AddrPort& dst) {
  std::size_t srcAt = v.version == 4 ? 12 : 8, dstAt = v.version == 4 ? 16 : 24;
  std::size_t alen = v.version == 4 ? 4 : 16;
  std::size_t ck = v.l4Offset + L4ChecksumOffset(v.proto);
  // The checksum is carried in this local through the four swaps and stored once at the end.
  std::uint16_t l4 = Get16(pkt, ck);
  bool noUdpSum = v.proto == kProtoUDP && l4 == 0 && v.version == 4;
  auto swap = [&](std::size_t at, std::span<const std::uint8_t> to, bool inIpHeader) {
    std::array<std::uint8_t, 16> old;
    // The old bytes are saved first, since the update needs both old and new and the packet is
    // overwritten below.
    std::memcpy(old.data(), pkt.data() + at, to.size());
    std::span<const std::uint8_t> from(old.data(), to.size());
    // IPv6 has no header checksum, so there its addresses count in the TCP or UDP checksum alone.
    if (inIpHeader && v.version == 4) Put16(pkt, 10, AdjustChecksum(Get16(pkt, 10), from, to));
    if (!v.partialCsum)
      l4 = AdjustChecksum(l4, from, to);
    else if (inIpHeader)  // an uninverted sum: the same update on its complement
      l4 = static_cast<std::uint16_t>(~AdjustChecksum(static_cast<std::uint16_t>(~l4), from, to));
    std::memcpy(pkt.data() + at, to.data(), to.size());
  };
  swap(srcAt, Raw(src.addr()).first(alen), true);
  swap(dstAt, Raw(dst.addr()).first(alen), true);
  std::array<std::uint8_t, 2> sp{static_cast<std::uint8_t>(src.port() >> 8),
                                 static_cast<std::uint8_t>(src.port())};
  std::array<std::uint8_t, 2> dp{static_cast<std::uint8_t>(dst.port() >> 8),
                                 static_cast<std::uint8_t>(dst.port())};
  swap(v.l4Offset, sp, false);
  swap(v.l4Offset + 2, dp, false);
  // Addresses, ports and the IPv4 header checksum are already rewritten here; just the zero field
  // is left as it was.
  if (noUdpSum) return;
  // In UDP a computed 0 is sent as all ones; 0 means "no checksum".
  if (v.proto == kProtoUDP && l4 == 0 && !v.partialCsum) l4 = 0xffff;
  Put16(pkt, ck, l4);
}

namespace {

std::uint32_t PseudoSum(const netip::Addr& s, const netip::Addr& d, std::uint8_t proto,
                        std::size_t len) {
  std::uint32_t sum = SumBytes(Raw(s));
  sum = SumBytes(Raw(d), sum);
  sum += proto;
  // The length enters as two 16-bit halves, as a 32-bit field would be summed. The pseudo-header's
  // zero bytes add nothing, so one function serves both families.
  sum += static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xffff);
  return sum;
}

}  // namespace

std::vector<std::uint8_t> BuildUdpPacket(const netip::AddrPort& src, const netip::AddrPort& dst,
                                         std::span<const std::uint8_t> payload) {
  bool v4 = src.addr().Is4();
  std::size_t ipLen = v4 ? 20 : 40, udpLen = 8 + payload.size();
  // Zero-filled: the checksum fields must be 0 while they are summed, and the header fields not
  // set below stay 0.
  std::vector<std::uint8_t> p(ipLen + udpLen);
  std::span<std::uint8_t> b(p);
  if (v4) {
    b[0] = 0x45;
    Put16(b, 2, static_cast<std::uint16_t>(p.size()));
    Put16(b, 6, 0x4000);  // don't fragment
    b[8] = 64;
    b[9] = kProtoUDP;
    std::memcpy(&b[12], Raw(src.addr()).data(), 4);
    std::memcpy(&b[16], Raw(dst.addr()).data(), 4);
    // Comes after the other header fields, as it covers them all.
    Put16(b, 10, FoldSum(SumBytes(b.first(20))));
  } else {
    b[0] = 0x60;
    Put16(b, 4, static_cast<std::uint16_t>(udpLen));
    b[6] = kProtoUDP;
    b[7] = 64;
    std::memcpy(&b[8], Raw(src.addr()).data(), 16);
    std::memcpy(&b[24], Raw(dst.addr()).data(), 16);
  }
  Put16(b, ipLen, src.port());
  Put16(b, ipLen + 2, dst.port());
  Put16(b, ipLen + 4, static_cast<std::uint16_t>(udpLen));
  if (!payload.empty()) std::memcpy(&b[ipLen + 8], payload.data(), payload.size());
  std::uint16_t sum =
      FoldSum(SumBytes(b.subspan(ipLen), PseudoSum(src.addr(), dst.addr(), kProtoUDP, udpLen)));
  Put16(b, ipLen + 6, sum == 0 ? 0xffff : sum);
  return p;
}

void CompleteChecksum(std::span<std::uint8_t> pkt, PacketView& v) {
  if (!v.partialCsum) return;
  // The end comes from the IP header, since the buffer may be longer than the packet.
  std::size_t end = v.version == 4 ? Get16(pkt, 2) : 40 + std::size_t{Get16(pkt, 4)};
  auto l4 = pkt.subspan(v.l4Offset, end - v.l4Offset);
  // The field holds the pseudo-header's sum, so the sum over the segment is the whole sum.
  std::uint16_t sum = FoldSum(SumBytes(l4));
  if (v.proto == kProtoUDP && sum == 0) sum = 0xffff;
  Put16(pkt, v.l4Offset + L4ChecksumOffset(v.proto), sum);
  // Makes a second call do nothing; summing again over a finished field would spoil it.
  v.partialCsum = false;
}

bool ChecksumsValid(std::span<const std::uint8_t> pkt) {
  auto v = ParsePacket(pkt);
  if (!v) return false;
  std::size_t end = v->version == 4 ? Get16(pkt, 2) : 40 + std::size_t{Get16(pkt, 4)};
  // A sum that includes a correct checksum folds to 0xffff, which FoldSum inverts to 0.
  if (v->version == 4 && FoldSum(SumBytes(pkt.first(v->l4Offset))) != 0) return false;
  auto l4 = pkt.subspan(v->l4Offset, end - v->l4Offset);
  // Zero means "not checksummed" in UDP over IPv4 alone; over IPv6 it goes to the full check.
  if (v->proto == kProtoUDP && v->version == 4 && Get16(l4, 6) == 0) return true;
  return FoldSum(SumBytes(l4, PseudoSum(v->src.addr(), v->dst.addr(), v->proto, l4.size()))) == 0;
}

}  // namespace veyra::listener::tun
