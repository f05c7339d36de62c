// An AnyTLS session: many streams over one connection whose authentication is already done.
// Frames of all streams share the connection; a client session cuts and pads its first packets
// by the padding scheme, and a server session answers a client's settings with its own scheme
// when the digests differ. Protocol version 1: no SYNACK, no heartbeats.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <vector>

#include "engine/common/atomic/atomic.h"
#include "engine/common/net/async_mutex.h"
#include "engine/constant/conn.h"
#include "engine/transport/anytls/padding/padding.h"

namespace veyra::transport::anytls::session {

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Runs in a task of its own for every stream the peer opens.
  using NewStreamHandler = std::function<constant::Task<void>(std::shared_ptr<Stream>)>;

  // `dieHook` runs once when the session closes; it must not suspend.
  static std::shared_ptr<Session> NewClientSession(constant::StreamPtr conn,
                                                   std::shared_ptr<padding::Holder> padding,
                                                   std::uint64_t seq = 0,
                                                   std::function<void()> dieHook = {});
  static std::shared_ptr<Session> NewServerSession(constant::StreamPtr conn,
                                                   NewStreamHandler onNewStream,
                                                   std::shared_ptr<padding::Holder> padding);

  Session(constant::StreamPtr conn, std::shared_ptr<padding::Holder> padding, bool isClient);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Where record sizes are drawn from (the system's cryptographic source by default); set
  // before Run.
  void SetRandomSource(padding::RandomSource r) { rand_ = std::move(r); }

  // A client queues its settings (they leave with its first stream's first data) and starts
  // the receive loop in a task of its own; a server runs the receive loop here until it ends.
  constant::Task<void> Run();
  // True once Close has begun.
  bool IsClosed() const { return die_.load(); }
  // A new stream of this side; its SYN leaves with the next frame. ErrClosedPipe() once
  // closed, or the connection's error. `dieHook` is the stream's, in place before any close
  // can run it.
  constant::Task<Result<std::shared_ptr<Stream>>> OpenStream(std::function<void()> dieHook = {});
  // Closes every stream (no FIN) and the connection. ErrClosedPipe() after the first call.
  Result<void> Close();

  constant::Executor GetExecutor() const { return ex_; }
  const constant::Stream& Conn() const { return *conn_; }
  // Kept by the session client.
  std::uint64_t Seq() const { return seq_; }
  std::chrono::steady_clock::time_point IdleSince() const { return idleSince_; }
  void SetIdleSince(std::chrono::steady_clock::time_point t) { idleSince_ = t; }

 private:
  friend class Stream;

  static constant::Task<void> recvLoopTask(std::shared_ptr<Session> self);
  constant::Task<Result<void>> recvLoop();
  // Writes one frame in one connection write; the data length or the error.
  constant::Task<Result<std::size_t>> writeFrame(std::uint8_t cmd, std::uint32_t sid,
                                                 std::span<const std::byte> data);
  // One call is atomic on the wire, however many connection writes its padding takes.
  constant::Task<Result<std::size_t>> writeConn(std::span<const std::byte> b);
  constant::Task<Result<std::size_t>> writeConnLocked(std::span<const std::byte> b);
  constant::Task<Result<void>> connWrite(std::span<const std::byte> b);
  // Sends the stream's FIN and forgets it.
  constant::Task<Result<void>> streamClosed(std::uint32_t sid);

  constant::StreamPtr conn_;
  constant::Executor ex_;
  net::AsyncMutex connLock_;

  std::shared_mutex streamLock_;  // over streams_; never held across co_await
  std::map<std::uint32_t, std::shared_ptr<Stream>> streams_;
  atomic::Uint32 streamId_;

  std::atomic<bool> die_{false};
  std::function<void()> dieHook_;
  std::uint64_t seq_ = 0;
  std::chrono::steady_clock::time_point idleSince_{};

  std::shared_ptr<padding::Holder> padding_;
  padding::RandomSource rand_ = padding::SystemRandom();
  bool isClient_;
  bool sendPadding_;  // under connLock_
  atomic::Bool buffering_;
  std::vector<std::byte> buffer_;  // under connLock_
  atomic::Uint32 pktCounter_;
  NewStreamHandler onNewStream_;
};

}  // namespace veyra::transport::anytls::session
