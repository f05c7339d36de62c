// The TUIC v5 client: one QUIC connection made lazily by the first dial, authenticated by a
// task of its own, replaced after a network-class failure; TCP streams and UDP associations
// counted against MaxOpenStreams.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>

#include "engine/common/net/async_mutex.h"
#include "engine/transport/tuic/common/stream_conn.h"
#include "engine/transport/tuic/v5/server.h"

namespace veyra::transport::tuic::v5 {

// A client's QUIC connection.
class ClientConnection : public ServerConnection {
 public:
  // A bidirectional stream, opened without waiting for the peer's stream credit.
  virtual Task<Result<std::unique_ptr<common::QuicStream>>> OpenStream() = 0;
  virtual Task<Result<std::vector<std::byte>>> ReceiveDatagram() = 0;
  // The next unidirectional stream of the peer, read whole.
  virtual Task<Result<std::vector<std::byte>>> AcceptUniStream() = 0;
};

// Makes a new QUIC connection to the server (dial, or early dial with 0-RTT).
using ConnectionDialer = std::function<Task<Result<std::shared_ptr<ClientConnection>>>()>;

struct ClientOption {
  std::array<std::byte, 16> Uuid{};
  std::string Password;
  common::UdpRelayMode UdpRelayMode = common::UdpRelayMode::kNative;
  std::int64_t MaxUdpRelayPacketSize = kMaxFragmentSize;
  std::int64_t MaxOpenStreams = 90;
  // How a released stream slot waits before it counts again: 5 s on a timer unless set.
  std::function<void(std::function<void()>)> ScheduleRelease;
};

inline constexpr std::uint64_t kCodeClientClosed = 0xFFFFFFF0;
inline constexpr std::chrono::seconds kReleaseDelay{5};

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

}  // namespace veyra::transport::tuic::v5
