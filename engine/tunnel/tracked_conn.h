// Sole owners of a shared statistics tracker, for callers that hand out owned connections.
// Closing or destroying the owner closes the tracker, so it leaves the statistics.
#pragma once

#include <memory>

#include "engine/tunnel/statistic/tracker.h"

namespace veyra::tunnel {

// Holds a counted share of a TCP tracker and forwards each call to it, so a caller can own the
// connection through a unique pointer while statistics code may hold the same tracker. The pointer
// given to the constructor must not be null, since the destructor and the forwarding methods
// dereference it unchecked.
class TrackedConn final : public constant::Conn {
 public:
  explicit TrackedConn(std::shared_ptr<statistic::TCPTracker> t) : t_(std::move(t)) {}
  // Runs even after an explicit Close(), so the tracker's Close() is called a second time on that
  // path and has to accept it.
  ~TrackedConn() override { t_->Close(); }

  statistic::TCPTracker& Tracker() { return *t_; }

  // Stream
  constant::Executor GetExecutor() override { return t_->GetExecutor(); }
  // Hands back the tracker's own task without a coroutine of its own. The buffer must stay valid
  // until that task has finished.
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    return t_->Read(buf);
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return t_->Write(data);
  }
  Result<void> CloseWrite() override { return t_->CloseWrite(); }
  // Ends the connection but keeps the share in t_, so addresses and chains can still be asked for
  // until this object is destroyed.
  void Close() override { t_->Close(); }
  constant::Addr LocalAddr() const override { return t_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return t_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { t_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { t_->SetWriteDeadline(t); }
  // A copier may go beneath: the tracker counts what it is told was bypassed.
  constant::Stream* Upstream() override { return t_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { t_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return t_->Chains(); }
  std::string RemoteDestination() const override { return t_->RemoteDestination(); }

 private:
  std::shared_ptr<statistic::TCPTracker> t_;
};

// The datagram counterpart, with the same ownership rule: a non-null tracker, closed on
// destruction at the latest.
class TrackedPacketConn final : public constant::PacketConn {
 public:
  explicit TrackedPacketConn(std::shared_ptr<statistic::UDPTracker> t) : t_(std::move(t)) {}
  ~TrackedPacketConn() override { t_->Close(); }

  statistic::UDPTracker& Tracker() { return *t_; }

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { t_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return t_->Chains(); }
  std::string RemoteDestination() const override { return t_->RemoteDestination(); }
  // PacketConn
  constant::Executor GetExecutor() override { return t_->GetExecutor(); }
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override {
    return t_->ReadFrom(buf);
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    return t_->WaitReadFrom();
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr& to) override {
    return t_->WriteTo(data, to);
  }
  void Close() override { t_->Close(); }
  constant::Addr LocalAddr() const override { return t_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { t_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { t_->SetWriteDeadline(t); }
  // A borrowed pointer: it stays valid while this object or another holder keeps the tracker
  // alive.
  constant::PacketConn* Upstream() override { return t_.get(); }

 private:
  std::shared_ptr<statistic::UDPTracker> t_;
};

}  // namespace veyra::tunnel
