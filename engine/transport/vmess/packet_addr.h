// The packet-address encoding: UDP inside one datagram stream (a VMess UDP connection to the
// reserved name below), every datagram prefixed with its own address: 01 and 4 bytes or 02 and
// 16 bytes, then the port (u16, big-endian). Destinations are IP addresses only.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/net/packet_conn.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/netip/netip.h"

namespace veyra::transport::packetaddr {

using constant::Task;

// The destination a client names to ask for this encoding.
inline constexpr std::string_view kSeqPacketMagicAddress = "sp.packet-addr.v2fly.arpa";
// The longest prefix.
inline constexpr std::size_t kMaxPrefix = 1 + 16 + 2;

// Appends the prefix of `ap` (an IPv4-mapped address is written as IPv4).
void AppendAddress(std::vector<std::byte>& out, const netip::AddrPort& ap);
// Splits a datagram: its address and how many bytes the prefix took; "packetaddr: invalid
// address" for an unknown family or a short datagram.
Result<netip::AddrPort> ParseAddress(std::span<const std::byte> in, std::size_t& used);

// A packet connection over a datagram stream (each read one datagram, each write one).
// A write to a domain-name address fails with "packetaddr: domain name is not supported".
class PacketConn final : public net::StreamPacketConn {
 public:
  explicit PacketConn(constant::StreamPtr s);

  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;

 private:
  std::vector<std::byte> in_, out_;
};

}  // namespace veyra::transport::packetaddr
