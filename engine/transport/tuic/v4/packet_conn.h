// One UDP association of TUIC version 4 (v5/basic_packet_conn.h): a Packet per payload in
// either relay mode (one datagram, or one unidirectional stream), never fragmented.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/transport/tuic/v4/protocol.h"
#include "engine/transport/tuic/v5/packet_conn.h"

namespace veyra::transport::tuic::v4 {

using v5::Transport;
using InputQueue = v5::BasicInputQueue<Packet>;

inline constexpr std::int64_t kDefaultMaxUdpRelayPacketSize = 1252;

using PacketConnOption = v5::BasicPacketConnOption<std::uint32_t, InputQueue, kDefaultMaxUdpRelayPacketSize>;

// Version 4 for v5::BasicPacketConn.
struct PacketCodec {
  using Packet = v4::Packet;
  using Option = PacketConnOption;
  // Packets come whole.
  struct Defrag {
    explicit Defrag(const v5::Clock&) {}
    std::optional<Packet> Feed(Packet p) { return p; }
  };
  // In native mode a payload over the relay size fails with the datagram-too-large error
  // naming that size.
  static Result<void> CheckSize(const Option& o, std::size_t n);
  static Task<Result<std::size_t>> Write(const Option& o, std::span<const std::byte> data,
                                         const constant::Addr& to);
  static void EncodeDissociate(std::uint32_t id, pool::Buffer& b) { NewDissociate(id).WriteTo(b); }
};

}  // namespace veyra::transport::tuic::v4

namespace veyra::transport::tuic::v5 {
extern template class BasicPacketConn<v4::PacketCodec>;
}  // namespace veyra::transport::tuic::v5

namespace veyra::transport::tuic::v4 {
using PacketConn = v5::BasicPacketConn<PacketCodec>;
}  // namespace veyra::transport::tuic::v4
