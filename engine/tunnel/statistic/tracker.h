// Counting wrappers of outbound connections, registered with the manager.
#pragma once

#include <memory>

#include "engine/common/net/packet_batch.h"
#include "engine/constant/conn.h"
#include "engine/tunnel/statistic/manager.h"

namespace veyra::tunnel::statistic {

// What both trackers keep and how they count.
class Counters {
 protected:
  // Leaves info_ null; Init completes the object. The manager is held by reference and must
  // outlive the tracker.
  Counters(Manager& m, bool pushToManager) : manager_(m), pushToManager_(pushToManager) {}
  // Builds the description and counts the initial bytes into the manager.
  void Init(constant::MetadataPtr metadata, const constant::Chain& chain,
            const constant::Rule* rule, std::int64_t up, std::int64_t down);
  // The chain is handed in on each call, so direct or proxy is decided by the connection's chain
  // at that moment, not by the copy in info_.
  void CountUp(std::int64_t n, const constant::Chain& chain);
  void CountDown(std::int64_t n, const constant::Chain& chain);

  // Its two byte totals are atomics, so another thread may read them through Info() while
  // transfers are being counted.
  std::shared_ptr<TrackerInfo> info_;
  // The text form of the UUID, made once in Init. It is the key in the manager's table, so it must
  // not change between Join and Leave.
  std::string id_;
  Manager& manager_;
  // When false, the tracker still counts for itself and still joins the table; only the manager's
  // totals ignore it.
  bool pushToManager_;
};

// A Conn that counts; the road holds it and hands it to the relay.
class TCPTracker : public constant::Conn,
                   public Tracker,
                   Counters,
                   public std::enable_shared_from_this<TCPTracker> {
 public:
  // Tracker
  std::string ID() const override { return id_; }
  // The reference is valid only as long as the tracker lives, so callers keep the TrackerPtr while
  // they use it.
  const TrackerInfo& Info() const override { return *info_; }
  void Close() override;
  // Asks the connection each time, whereas Info().Chain is the copy made at Init.
  const constant::Chain& Chains() const override { return conn_->Chains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }

  // Conn
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Executor GetExecutor() override { return conn_->GetExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  // Only passes the half-close on; the tracker stays in the table until Close.
  Result<void> CloseWrite() override { return conn_->CloseWrite(); }
  constant::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return conn_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { conn_->SetWriteDeadline(t); }
  // Transfers made directly on the returned connection skip Read and Write above, and so their
  // counting too.
  constant::Stream* Upstream() override { return conn_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  // Counts bytes that moved without passing through Read. Reporting bytes that Read already
  // handled would count them twice.
  void BypassedRead(std::size_t n) override { CountDown(static_cast<std::int64_t>(n), Chains()); }
  void BypassedWrite(std::size_t n) override { CountUp(static_cast<std::int64_t>(n), Chains()); }

  // Public because make_shared needs it, but trackers should come from NewTCPTracker: one built
  // directly has no info_ and is not in the table. Close also needs a shared_ptr owner for
  // shared_from_this.
  TCPTracker(constant::ConnPtr conn, Manager& m, bool pushToManager);

 private:
  // The factory calls Init, which is out of reach otherwise because Counters is a private base.
  friend std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr, Manager&,
                                                   constant::MetadataPtr, const constant::Rule*,
                                                   std::int64_t, std::int64_t, bool);
  // Must not be null, since the methods use it unchecked. It is owned here and lives as long as
  // the tracker, also after Close.
  constant::ConnPtr conn_;
};

// Returns a tracker that has already joined m. `uploadTotal` and `downloadTotal` are bytes moved
// before the wrapping: 120 bytes of early data make the count start at 120. `metadata` and `rule`
// may be null; a given metadata record has its RemoteDst overwritten.
std::shared_ptr<TCPTracker> NewTCPTracker(constant::ConnPtr conn, Manager& m,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager);

// The packet counterpart of TCPTracker, with the same counting and closing plus batch writes. It
// overrides no bypass methods, so transfers made directly on Upstream() are not counted.
class UDPTracker : public constant::PacketConn,
                   public net::PacketBatchWriter,
                   public Tracker,
                   Counters,
                   public std::enable_shared_from_this<UDPTracker> {
 public:
  UDPTracker(constant::PacketConnPtr conn, Manager& m, bool pushToManager);
  // Tracker
  std::string ID() const override { return id_; }
  const TrackerInfo& Info() const override { return *info_; }
  void Close() override;
  const constant::Chain& Chains() const override { return conn_->Chains(); }
  std::string RemoteDestination() const override { return conn_->RemoteDestination(); }
  // PacketConn
  void AppendToChains(const constant::ProxyAdapter& a) override { conn_->AppendToChains(a); }
  constant::Executor GetExecutor() override { return conn_->GetExecutor(); }
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override;
  // Counts the size of the returned data and hands the result on unchanged, so releasing the
  // buffer remains the caller's task.
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override;
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) override;
  // PacketBatchWriter: counts what went out.
  constant::Task<net::BatchSent> WriteBatch(std::span<const net::OutDatagram> batch) override;
  constant::Addr LocalAddr() const override { return conn_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { conn_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { conn_->SetWriteDeadline(t); }
  constant::PacketConn* Upstream() override { return conn_.get(); }

 private:
  // Needed for the same reason as in TCPTracker: Init comes from a private base.
  friend std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr, Manager&,
                                                   constant::MetadataPtr, const constant::Rule*,
                                                   std::int64_t, std::int64_t, bool);
  constant::PacketConnPtr conn_;
};

// Same contract as NewTCPTracker, except that RemoteDst is always taken from the connection's
// RemoteDestination.
std::shared_ptr<UDPTracker> NewUDPTracker(constant::PacketConnPtr conn, Manager& m,
                                          constant::MetadataPtr metadata,
                                          const constant::Rule* rule, std::int64_t uploadTotal,
                                          std::int64_t downloadTotal, bool pushToManager);

}  // namespace veyra::tunnel::statistic
