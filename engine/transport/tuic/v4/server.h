// The TUIC v4 side of one accepted QUIC connection: the shared handler (v5/basic_server.h) with
// the client's token compared against every configured one, Connect streams answered with a
// Response, and packets taken whole.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/transport/tuic/v4/packet_conn.h"
#include "engine/transport/tuic/v5/basic_server.h"

namespace veyra::transport::tuic::v4 {

using v5::kCodeAuthenticationFailed;
using v5::kCodeAuthenticationTimeout;
using v5::kMaxParkedBeforeAuth;
using v5::ServerConnection;

struct ServerOption {
  // The stream positioned after its Connect and the destination; returns once handed on.
  std::function<Task<Result<void>>(constant::StreamPtr, socks5::Addr, std::string user)> HandleTcpFn;
  std::function<Task<Result<void>>(socks5::Addr, constant::UDPPacketPtr, std::string user)> HandleUdpFn;
  std::vector<std::array<std::byte, 32>> Tokens;
  std::int64_t MaxUdpRelayPacketSize = 1373;
};

// Version 4 for v5::BasicServerHandler.
struct ServerCodec {
  using Option = ServerOption;
  using Reader = v4::Reader;
  using Packet = v4::Packet;
  using PacketConn = v4::PacketConn;
  using PacketConnOption = v4::PacketConnOption;
  struct ConnState {};
  // Packets come whole.
  struct Reassembly {
    explicit Reassembly(ConnState&) {}
    std::optional<Packet> Feed(Packet p) { return p; }
  };
  // An empty user when the token is one of the configured ones.
  static Task<Result<std::optional<std::string>>> Authenticate(const Option& o, ServerConnection& c,
                                                               CommandHead head, Reader& r);
  static Result<Packet> ReadPacket(CommandHead head, Reader& r) { return ReadPacketWithHead(head, r); }
  static Result<Dissociate> ReadDissociate(CommandHead head, Reader& r) {
    return ReadDissociateWithHead(head, r);
  }
  static Task<Result<Connect>> ReadConnectStream(constant::Stream& s) { return v4::ReadConnectStream(s); }
  // "error command type: %s"
  static Result<void> NonPacketMessage(std::uint8_t type) { return Unexpected(CommandTypeError(type)); }
  // Hands the stream on, then answers the Connect with whether that worked.
  static Task<Result<void>> HandOn(const Option& o, constant::StreamPtr s, socks5::Addr dst,
                                   std::string user);
};

}  // namespace veyra::transport::tuic::v4

namespace veyra::transport::tuic::v5 {
extern template class BasicServerHandler<v4::ServerCodec>;
}  // namespace veyra::transport::tuic::v5

namespace veyra::transport::tuic::v4 {
using ServerHandler = v5::BasicServerHandler<ServerCodec>;
}  // namespace veyra::transport::tuic::v4
