// What both TUIC versions' UDP associations share: the connection they send on, the bounded
// input of received packets, and the association itself (writes, reads, Dissociate on close)
// as a template over the version's codec:
//   Packet, Option (a BasicPacketConnOption), Defrag (constructed from the option's clock,
//   Feed(Packet) -> optional complete Packet);
//   CheckSize(option, n)            a payload refused before anything is sent;
//   Write(option, data, to)         one payload sent as the version's Packet(s);
//   EncodeDissociate(id, buffer)    the Dissociate command.
// The definitions are in basic_packet_conn_impl.h, instantiated by each version's
// packet_conn.cpp.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/net/signal.h"
#include "engine/constant/conn.h"
#include "engine/transport/tuic/common/common.h"

namespace veyra::transport::tuic::v5 {

using constant::Task;
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What an association needs from its QUIC connection.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual constant::Executor GetExecutor() = 0;
  // One datagram; a payload over the limit fails with the QUIC datagram-too-large error that
  // carries the largest payload accepted.
  virtual Result<void> SendDatagram(std::span<const std::byte> payload) = 0;
  // Opens a unidirectional stream, writes `data` and finishes it.
  virtual Task<Result<void>> SendUniStream(std::span<const std::byte> data) = 0;
  virtual constant::Addr LocalAddr() const = 0;
};

inline constexpr std::size_t kInputQueueSize = 256;

// Received packets of one association waiting for its reader; when full, new packets are
// dropped and counted, so a reader that never reads holds no more than the queue. Both versions'
// associations use it.
template <class P>
class BasicInputQueue {
 public:
  explicit BasicInputQueue(constant::Executor ex, std::size_t cap = kInputQueueSize)
      : sig_(std::move(ex)), cap_(cap) {}
  // False when the packet was dropped (full or closed).
  bool Push(P p) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || q_.size() >= cap_) {
        dropped_++;
        return false;
      }
      q_.push_back(std::move(p));
    }
    sig_.Notify();
    return true;
  }
  // ErrNetClosing() once closed, ErrTimeout() at the deadline.
  Task<Result<P>> Pop(constant::Deadline dl) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (!q_.empty()) {
          P p = std::move(q_.front());
          q_.pop_front();
          co_return p;
        }
        if (closed_) co_return Unexpected(ErrNetClosing());
      }
      if (dl != constant::Deadline() && constant::DeadlineClock::now() >= dl)
        co_return Unexpected(ErrTimeout());
      co_await sig_.Wait(dl);
    }
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      q_.clear();
    }
    sig_.Notify();
  }
  std::uint64_t Dropped() const { return dropped_.load(); }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }

 private:
  net::Signal sig_;
  const std::size_t cap_;
  mutable std::mutex mu_;
  std::deque<P> q_;
  bool closed_ = false;
  std::atomic<std::uint64_t> dropped_{0};
};

template <class AssocId, class InputQueue, std::int64_t kDefaultMaxRelay>
struct BasicPacketConnOption {
  AssocId connId = 0;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<InputQueue> input;  // client side; none on the server
  common::UdpRelayMode mode = common::UdpRelayMode::kNative;
  std::int64_t maxUdpRelayPacketSize = kDefaultMaxRelay;
  // Given the final error of every write and of the close (nil on success).
  std::function<void(const Error&)> deferFn;
  std::function<void()> closeDeferFn;
  std::shared_ptr<std::atomic<bool>> writeClosed;  // set when the peer dissociated
  Clock clock;
};

template <class Codec>
class BasicPacketConn final : public constant::PacketConn {
 public:
  using Option = typename Codec::Option;
  using Packet = typename Codec::Packet;
  explicit BasicPacketConn(Option o) : o_(std::move(o)), defrag_(o_.clock) {}
  // A client association dropped without Close still dissociates and gives its slot back.
  ~BasicPacketConn() override { Close(); }

  // Connection
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  // PacketConn
  constant::Executor GetExecutor() override { return o_.transport->GetExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte> buf) override;
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr& to) override;
  // Starts CloseAsync in the background.
  void Close() override;
  constant::Addr LocalAddr() const override { return o_.transport->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { readDeadline_ = t; }
  void SetWriteDeadline(constant::Deadline) override {}

  // Closes once; the client side sends Dissociate. Later calls return the first result without
  // doing anything.
  Task<Result<void>> CloseAsync();

 private:
  // Marks the connection closed; true for the first caller, which finishes the close.
  bool BeginClose();
  Task<Result<Packet>> ReadPacket();

  Option o_;
  typename Codec::Defrag defrag_;
  constant::Chain chain_;
  constant::Deadline readDeadline_{};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeStarted_{false};
  Result<void> closeErr_;
  std::optional<Packet> held_;  // WaitReadFrom's data
};

}  // namespace veyra::transport::tuic::v5
