// The TUIC v5 client: the shared client (basic_client.h) with the UUID and password, the token
// drawn from the connection's TLS exporter, and fragmenting associations.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/transport/tuic/v5/basic_client.h"
#include "engine/transport/tuic/v5/packet_conn.h"

namespace veyra::transport::tuic::v5 {

struct ClientOption {
  std::array<std::byte, 16> Uuid{};
  std::string Password;
  common::UdpRelayMode UdpRelayMode = common::UdpRelayMode::kNative;
  std::int64_t MaxUdpRelayPacketSize = kMaxFragmentSize;
  std::int64_t MaxOpenStreams = 90;
  // How a released stream slot waits before it counts again: 5 s on a timer unless set.
  std::function<void(std::function<void()>)> ScheduleRelease;
};

// Version 5 for BasicClient.
struct ClientCodec {
  using Option = ClientOption;
  using AssocId = std::uint16_t;
  using Packet = v5::Packet;
  using InputQueue = v5::InputQueue;
  using PacketConn = v5::PacketConn;
  using PacketConnOption = v5::PacketConnOption;
  static Task<Result<void>> SendAuthentication(ClientConnection& c, const Option& o);
  static AssocId RandomAssocId();
  static std::optional<Packet> ReadPacket(std::span<const std::byte> b);
  static Result<void> EncodeConnect(const constant::Metadata& m, pool::Buffer& b);
  // No answer follows a Connect: it goes out with the first data.
  static constexpr bool kConnectWithData = true;
  static Task<Result<constant::StreamPtr>> Opened(std::unique_ptr<common::QuicStreamConn> s,
                                                  const Option& o);
};

extern template class BasicClient<ClientCodec>;
using Client = BasicClient<ClientCodec>;

}  // namespace veyra::transport::tuic::v5
