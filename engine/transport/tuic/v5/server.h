// The TUIC v5 side of one accepted QUIC connection: the shared handler (basic_server.h) with
// users checked against the token drawn from the connection's TLS exporter, and packets
// reassembled from fragments per association.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "engine/transport/tuic/v5/basic_server.h"

namespace veyra::transport::tuic::v5 {

// The connection's token for a user: GenToken over the connection's exporter.
Task<Result<std::array<std::byte, 32>>> ConnectionToken(ServerConnection& c,
                                                       std::array<std::byte, 16> uuid,
                                                       std::string password);

struct ServerOption {
  // The stream positioned after its Connect, the destination and the authenticated user.
  std::function<Task<Result<void>>(constant::StreamPtr, socks5::Addr, std::string user)> HandleTcpFn;
  std::function<Task<Result<void>>(socks5::Addr, constant::UDPPacketPtr, std::string user)> HandleUdpFn;
  std::map<std::array<std::byte, 16>, std::string> Users;
  std::int64_t MaxUdpRelayPacketSize = kMaxFragmentSize;
};

// Version 5 for BasicServerHandler.
struct ServerCodec {
  using Option = ServerOption;
  using Reader = v5::Reader;
  using Packet = v5::Packet;
  using PacketConn = v5::PacketConn;
  using PacketConnOption = v5::PacketConnOption;
  // Reassembly memory shared by the connection's associations.
  struct ConnState {
    std::shared_ptr<FragBudget> budget = std::make_shared<FragBudget>(kFragBudgetPerConnection);
  };
  class Reassembly {
   public:
    explicit Reassembly(ConnState& cs) : defrag_(Clock{}, cs.budget) {}
    std::optional<Packet> Feed(Packet p) { return defrag_.Feed(std::move(p)); }

   private:
    DeFragger defrag_;
  };
  // The user's UUID in text form when the token is the connection's one for that user.
  static Task<Result<std::optional<std::string>>> Authenticate(const Option& o, ServerConnection& c,
                                                               CommandHead head, Reader& r);
  static Result<Packet> ReadPacket(CommandHead head, Reader& r) { return ReadPacketWithHead(head, r); }
  static Result<Dissociate> ReadDissociate(CommandHead head, Reader& r) {
    return ReadDissociateWithHead(head, r);
  }
  static Task<Result<Connect>> ReadConnectStream(constant::Stream& s) { return v5::ReadConnectStream(s); }
  // Other commands in datagrams are ignored.
  static Result<void> NonPacketMessage(std::uint8_t) { return {}; }
  static Task<Result<void>> HandOn(const Option& o, constant::StreamPtr s, socks5::Addr dst,
                                   std::string user) {
    return o.HandleTcpFn(std::move(s), std::move(dst), std::move(user));
  }
};

extern template class BasicServerHandler<ServerCodec>;
using ServerHandler = BasicServerHandler<ServerCodec>;

}  // namespace veyra::transport::tuic::v5
