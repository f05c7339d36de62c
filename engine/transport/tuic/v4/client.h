// The TUIC v4 client: the shared client (v5/basic_client.h) with the token; each TCP stream
// opens with a Connect answered by a Response, waited for or (fast open) read on the stream's
// first read.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/transport/tuic/v4/packet_conn.h"
#include "engine/transport/tuic/v5/basic_client.h"

namespace veyra::transport::tuic::v4 {

using v5::ClientConnection;
using v5::ConnectionDialer;
using v5::kCodeClientClosed;
using v5::kReleaseDelay;

struct ClientOption {
  std::array<std::byte, 32> Token{};
  common::UdpRelayMode UdpRelayMode = common::UdpRelayMode::kNative;
  // How long a TCP dial waits for the Response; zero or less: no limit.
  std::chrono::milliseconds RequestTimeout{8000};
  std::int64_t MaxUdpRelayPacketSize = kDefaultMaxUdpRelayPacketSize;
  // Hand the stream out before the Response: its first read then reads the Response.
  bool FastOpen = false;
  std::int64_t MaxOpenStreams = 90;
  // How a released stream slot waits before it counts again: 5 s on a timer unless set.
  std::function<void(std::function<void()>)> ScheduleRelease;
};

// Version 4 for BasicClient.
struct ClientCodec {
  using Option = ClientOption;
  using AssocId = std::uint32_t;
  using Packet = v4::Packet;
  using InputQueue = v4::InputQueue;
  using PacketConn = v4::PacketConn;
  using PacketConnOption = v4::PacketConnOption;
  static Task<Result<void>> SendAuthentication(ClientConnection& c, const Option& o);
  static AssocId RandomAssocId();
  static std::optional<Packet> ReadPacket(std::span<const std::byte> b);
  static Result<void> EncodeConnect(const constant::Metadata& m, pool::Buffer& b);
  // The Connect is written at once: its Response is read before or alongside the data.
  static constexpr bool kConnectWithData = false;
  static Task<Result<constant::StreamPtr>> Opened(std::unique_ptr<common::QuicStreamConn> s,
                                                  const Option& o);
};

}  // namespace veyra::transport::tuic::v4

namespace veyra::transport::tuic::v5 {
extern template class BasicClient<v4::ClientCodec>;
}  // namespace veyra::transport::tuic::v5

namespace veyra::transport::tuic::v4 {

using Client = v5::BasicClient<ClientCodec>;

// "connect failed": the server refused the Connect.
const Error& ErrConnectFailed();

}  // namespace veyra::transport::tuic::v4
