// The TUIC v4 client: one QUIC connection made lazily by the first dial and authenticated by a
// task of its own with the token; each TCP stream opens with a Connect answered by a Response,
// UDP associations ride on the same connection. Streams and associations count against
// MaxOpenStreams.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "engine/common/net/async_mutex.h"
#include "engine/transport/tuic/common/stream_conn.h"
#include "engine/transport/tuic/v4/packet_conn.h"
#include "engine/transport/tuic/v5/client.h"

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

class Client {
 public:
  Client(std::shared_ptr<const ClientOption> option, bool udp, constant::Executor ex);

  Task<Result<constant::StreamPtr>> DialContext(const constant::Metadata& m,
                                                const ConnectionDialer& dial);
  Task<Result<constant::PacketConnPtr>> ListenPacket(const ConnectionDialer& dial);
  std::int64_t OpenStreams() const;
  // Marks the client closed; with nothing open the connection closes at once.
  void Close();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "connect failed": the server refused the Connect.
const Error& ErrConnectFailed();

}  // namespace veyra::transport::tuic::v4
