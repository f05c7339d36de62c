// IP packets as the TUN device carries them (no link header): the transport view of a packet,
// the Internet checksum with its incremental update, and UDP packets built from a payload.
// Pure byte work; nothing here touches a socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/netip/netip.h"

namespace veyra::listener::tun {

inline constexpr std::uint8_t kProtoTCP = 6;
inline constexpr std::uint8_t kProtoUDP = 17;

// The parts of a TCP or UDP packet the stacks route by. Offsets are from the packet's start.
struct PacketView {
  int version = 0;  // 4 or 6
  std::uint8_t proto = 0;
  std::size_t l4Offset = 0;  // the TCP or UDP header
  netip::AddrPort src, dst;
  std::uint8_t tcpFlags = 0;  // TCP only
  // The TCP or UDP checksum field holds only the pseudo-header's sum, the rest is left to the
  // kernel (a device with offloads: VIRTIO_NET_HDR_F_NEEDS_CSUM). Set by the reader.
  bool partialCsum = false;
};

inline constexpr std::uint8_t kTcpFin = 0x01;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpRst = 0x04;

// A TCP or UDP packet whose lengths all agree with the bytes given; nothing for anything else:
// other protocols, fragments, IPv6 extension headers, IPv4 options over the length, truncated
// headers, a total length over the buffer.
std::optional<PacketView> ParsePacket(std::span<const std::uint8_t> pkt);

// One's-complement sum of `data` added to `sum` (not folded, not inverted).
std::uint32_t SumBytes(std::span<const std::uint8_t> data, std::uint32_t sum = 0);
// Folds and inverts a sum into the checksum field's value.
std::uint16_t FoldSum(std::uint32_t sum);
// The checksum `field` (network order, as stored) after the covered bytes `from` became `to`
// (equal lengths, even): HC' = ~(~HC + ~m + m').
std::uint16_t AdjustChecksum(std::uint16_t field, std::span<const std::uint8_t> from,
                             std::span<const std::uint8_t> to);

// Rewrites the packet's source and destination in place, keeping the IPv4 header checksum and
// the TCP or UDP checksum right by incremental updates (a UDP over IPv4 checksum of 0 stays 0;
// a partial checksum follows the addresses only, as the ports are not in it). The new
// addresses are of the packet's family.
void RewritePacket(std::span<std::uint8_t> pkt, const PacketView& v, const netip::AddrPort& src,
                   const netip::AddrPort& dst);

// A whole UDP packet from `src` to `dst` (both of one family) carrying `payload`, checksummed,
// hop limit 64.
std::vector<std::uint8_t> BuildUdpPacket(const netip::AddrPort& src, const netip::AddrPort& dst,
                                         std::span<const std::uint8_t> payload);

// Turns a partial checksum into the full one (for a stack that verifies what it gets).
void CompleteChecksum(std::span<std::uint8_t> pkt, PacketView& v);

// True when the packet's IPv4 header checksum and its TCP or UDP checksum verify (tests).
bool ChecksumsValid(std::span<const std::uint8_t> pkt);

}  // namespace veyra::listener::tun
