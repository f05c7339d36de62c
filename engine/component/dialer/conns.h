// Connections the dialer hands out: the engine Conn face of a plain stream, and UDP sockets.
#pragma once

#include <memory>

#include "engine/constant/conn.h"
#include "engine/constant/types.h"

namespace veyra::component::dialer {

// An engine Conn over a stream it owns; it adds nothing, so readers and writers may bypass it.
class StreamConn final : public constant::Conn {
 public:
  explicit StreamConn(constant::StreamPtr up) : up_(std::move(up)) {}

  // Stream
  constant::Executor GetExecutor() override { return up_->GetExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    return up_->Read(buf);
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return up_->Write(data);
  }
  Result<void> CloseWrite() override { return up_->CloseWrite(); }
  void Close() override { up_->Close(); }
  constant::Addr LocalAddr() const override { return up_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { up_->SetWriteDeadline(t); }
  constant::Stream* Upstream() override { return up_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  int NativeHandle() override { return up_->NativeHandle(); }

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override;
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override {
    auto a = up_->RemoteAddr();
    return a ? a->String() : std::string();
  }

 private:
  constant::StreamPtr up_;
  constant::Chain chain_;
};

// A connected UDP socket as a stream of datagrams (one read, one datagram). Takes `fd`.
constant::ConnPtr NewUdpConn(const constant::Executor& ex, int fd);
// An unconnected UDP socket; an IPv6 socket sends to IPv4 destinations in mapped form. Takes
// `fd`. The result also offers its descriptor (sockopt::RawConn).
constant::PacketConnPtr NewUdpPacketConn(const constant::Executor& ex, int fd);

}  // namespace veyra::component::dialer
