// Packet connection adapters: serialised writes, a held reference, a stream bound to one peer.
#pragma once

#include <memory>

#include "engine/common/net/wrapper.h"

namespace veyra::net {

// A packet connection framed over one stream: the stream's executor, address, deadlines and
// close, and no chain of its own. Subclasses read and write the frames through s_.
class StreamPacketConn : public constant::PacketConn {
 public:
  explicit StreamPacketConn(constant::StreamPtr s) : s_(std::move(s)) {}

  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return {}; }
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }

 protected:
  constant::StreamPtr s_;

 private:
  constant::Chain chain_;
};

// Every engine PacketConn already offers WaitReadFrom, so this is the connection itself.
constant::PacketConnPtr NewEnhancePacketConn(constant::PacketConnPtr pc);

// WaitReadFrom for packet connections that have only ReadFrom: one read into a 16384-byte buffer
// that the result's release gives back; nothing to release when no byte arrived.
constant::Task<Result<constant::WaitReadResult>> WaitReadFromByReadFrom(constant::PacketConn& pc);

// A stream that carries one datagram per read and write, all to and from one destination:
// reads report `dest` as their source, writes ignore their address.
class DestPacketConn final : public StreamPacketConn {
 public:
  DestPacketConn(constant::StreamPtr s, constant::Addr dest)
      : StreamPacketConn(std::move(s)), dest_(std::move(dest)) {}
  constant::Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(
      std::span<std::byte> buf) override {
    auto n = co_await s_->Read(buf);
    if (!n) co_return Unexpected(n.error());
    co_return std::pair<std::size_t, constant::Addr>{*n, dest_};
  }
  constant::Task<Result<constant::WaitReadResult>> WaitReadFrom() override {
    co_return co_await WaitReadFromByReadFrom(*this);
  }
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const constant::Addr&) override {
    co_return co_await s_->Write(data);
  }

 private:
  constant::Addr dest_;
};

// Writes from any number of tasks go out one at a time, each datagram whole.
class ThreadSafePacketConn final : public PacketConnWrapper {
 public:
  explicit ThreadSafePacketConn(constant::PacketConnPtr pc);
  ~ThreadSafePacketConn() override;
  constant::Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                              const Addr& to) override;

 private:
  struct Lock;
  std::unique_ptr<Lock> lock_;
};
constant::PacketConnPtr NewThreadSafePacketConn(constant::PacketConnPtr pc);

// Keeps `ref` (the client that made the connection) alive for the connection's whole life.
class RefPacketConn final : public PacketConnWrapper {
 public:
  RefPacketConn(constant::PacketConnPtr pc, std::shared_ptr<const void> ref)
      : PacketConnWrapper(std::move(pc)), ref_(std::move(ref)) {}
  ~RefPacketConn() override { up_.reset(); }  // the connection goes before what it refers to

 private:
  std::shared_ptr<const void> ref_;
};
constant::PacketConnPtr NewRefPacketConn(constant::PacketConnPtr pc,
                                         std::shared_ptr<const void> ref);

// A packet connection used as a stream to one peer: a read is one datagram from anyone (sender
// dropped), a write is one datagram to `remote`. Packet operations stay available.
class BindPacketConn final : public constant::Stream {
 public:
  BindPacketConn(constant::PacketConnPtr pc, Addr remote);

  // Stream
  Executor GetExecutor() override { return pc_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  void Close() override { pc_->Close(); }
  // The packet connection's address, or 0.0.0.0:0 over UDP when it has none.
  Addr LocalAddr() const override;
  Addr RemoteAddr() const override { return remote_; }
  void SetReadDeadline(Deadline t) override { pc_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { pc_->SetWriteDeadline(t); }

  constant::PacketConn& Packet() { return *pc_; }

 private:
  constant::PacketConnPtr pc_;
  Addr remote_;
};
constant::StreamPtr NewBindPacketConn(constant::PacketConnPtr pc, Addr remote);

}  // namespace veyra::net
