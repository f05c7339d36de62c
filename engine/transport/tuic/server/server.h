// The TUIC server front for one accepted QUIC connection: routes every stream, unidirectional
// stream and datagram by its first byte (4 or 5) to the version handler, and times authentication from
// the end of the handshake.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "engine/transport/tuic/common/server_handler.h"
#include "engine/transport/tuic/common/stream_conn.h"
#include "engine/transport/tuic/v5/server.h"

namespace veyra::transport::tuic {

using constant::Task;

// An accepted connection as the front drives it.
class AcceptedConnection : public v5::ServerConnection {
 public:
  virtual Task<Result<void>> HandshakeComplete() = 0;
  virtual Task<Result<std::unique_ptr<common::QuicStream>>> AcceptStream() = 0;
  // The next unidirectional stream read whole (at most `limit` bytes), its reading then
  // cancelled with code 0.
  virtual Task<Result<std::vector<std::byte>>> AcceptUniStream(std::size_t limit) = 0;
  virtual Task<Result<std::vector<std::byte>>> ReceiveDatagram() = 0;
};

struct ServeOption {
  std::chrono::milliseconds AuthenticationTimeout{3000};
  // Runs `fire` once the time-out has passed: a timer unless set.
  std::function<void(std::chrono::milliseconds, std::function<void()>)> ScheduleTimeout;
};

// The largest unidirectional stream read: a Packet with the longest address and payload.
inline constexpr std::size_t kMaxUniStream = 10 + 1 + 256 + 2 + 65535;

// The version handlers of one connection; either may be null (no tokens, no users).
struct Handlers {
  std::shared_ptr<common::ServerHandler> v4;
  std::shared_ptr<common::ServerHandler> v5;
  // The handler for a first byte, or null.
  common::ServerHandler* For(std::byte first) const;
};

// Serves one connection until its loops end.
void ServeConnection(std::shared_ptr<AcceptedConnection> conn, Handlers h, const ServeOption& opt);
inline void ServeConnection(std::shared_ptr<AcceptedConnection> conn,
                            std::shared_ptr<v5::ServerHandler> v5, const ServeOption& opt) {
  ServeConnection(std::move(conn), Handlers{nullptr, std::move(v5)}, opt);
}

}  // namespace veyra::transport::tuic
