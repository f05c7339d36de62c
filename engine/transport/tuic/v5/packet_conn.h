// One UDP association of TUIC version 5: writes in both relay modes with fragmentation, the
// bounded input of received packets, reassembly of fragments, and Dissociate on close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/common/net/signal.h"
#include "engine/constant/conn.h"
#include "engine/transport/tuic/common/common.h"
#include "engine/transport/tuic/v5/protocol.h"

namespace veyra::transport::tuic::v5 {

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

// Reassembly memory shared by the associations of one connection.
struct FragBudget {
  explicit FragBudget(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};
};

inline constexpr std::size_t kMaxBagsPerAssociation = 64;
inline constexpr std::size_t kFragBudgetPerConnection = 4 << 20;
inline constexpr std::chrono::seconds kFragAge{10};

// Reassembly of fragmented packets by packet id. Bags expire 10 s after they were last touched;
// at most kMaxBagsPerAssociation bags are kept and the budget bounds their bytes, the least
// recently touched going first. Safe for concurrent feeders.
class DeFragger {
 public:
  explicit DeFragger(Clock clock = {}, std::shared_ptr<FragBudget> budget = {});
  ~DeFragger();
  DeFragger(const DeFragger&) = delete;
  DeFragger& operator=(const DeFragger&) = delete;

  // The complete packet when `p` completes one (or is whole), else nothing.
  std::optional<Packet> Feed(Packet p);
  std::size_t Bags() const;

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point touched;
    std::list<std::uint16_t>::iterator pos;
  };
  void DropLocked(std::uint16_t id);
  void ExpireLocked(std::chrono::steady_clock::time_point now);

  Clock clock_;
  std::shared_ptr<FragBudget> budget_;
  mutable std::mutex mu_;
  std::unordered_map<std::uint16_t, Bag> bags_;
  std::list<std::uint16_t> lru_;  // front: least recently touched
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

using InputQueue = BasicInputQueue<Packet>;

struct PacketConnOption {
  std::uint16_t connId = 0;
  std::shared_ptr<Transport> transport;
  std::shared_ptr<InputQueue> input;  // client side; none on the server
  common::UdpRelayMode mode = common::UdpRelayMode::kNative;
  std::int64_t maxUdpRelayPacketSize = kMaxFragmentSize;
  // Given the final error of every write and of the close (nil on success).
  std::function<void(const Error&)> deferFn;
  std::function<void()> closeDeferFn;
  std::shared_ptr<std::atomic<bool>> writeClosed;  // set when the peer dissociated
  Clock clock;
};

class PacketConn final : public constant::PacketConn {
 public:
  explicit PacketConn(PacketConnOption o);
  ~PacketConn() override;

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
  Task<Result<std::size_t>> Write(std::span<const std::byte> data, const constant::Addr& to);
  Task<Result<Packet>> ReadPacket();
  // Sends `p` as datagrams of at most `fragSize` data bytes each.
  Result<void> FragWriteNative(const Packet& p, std::int64_t fragSize);

  PacketConnOption o_;
  DeFragger defrag_;
  constant::Chain chain_;
  constant::Deadline readDeadline_{};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closeStarted_{false};
  Result<void> closeErr_;
  std::optional<Packet> held_;  // WaitReadFrom's data
};

// A packet id from the CSPRNG.
std::uint16_t NewPacketId();

}  // namespace veyra::transport::tuic::v5
