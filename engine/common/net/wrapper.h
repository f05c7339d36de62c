// Base classes for stream wrappers: everything is forwarded to the owned upstream, so a
// wrapper overrides only what it changes. Closing the wrapper closes what it wraps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/constant/conn.h"

namespace veyra::net {

namespace asio = boost::asio;
using constant::Addr;
using constant::Deadline;
using constant::Executor;
using constant::Task;

template <class Base>
class WrapperOf : public Base {
 public:
  explicit WrapperOf(std::unique_ptr<Base> up) : up_(std::move(up)) {}

  // Stream
  Executor GetExecutor() override { return up_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return up_->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return up_->Write(data);
  }
  Result<void> CloseWrite() override { return up_->CloseWrite(); }
  void Close() override { up_->Close(); }
  Addr LocalAddr() const override { return up_->LocalAddr(); }
  Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { up_->SetWriteDeadline(t); }
  constant::Stream* Upstream() override { return up_.get(); }

  Base& Inner() { return *up_; }
  const Base& Inner() const { return *up_; }

 protected:
  std::unique_ptr<Base> up_;
};

using StreamWrapper = WrapperOf<constant::Stream>;

// A wrapper of an engine Conn keeps the proxy-chain operations of what it wraps.
class ConnWrapper : public WrapperOf<constant::Conn> {
 public:
  using WrapperOf::WrapperOf;
  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { up_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return up_->Chains(); }
  std::string RemoteDestination() const override { return up_->RemoteDestination(); }
};

// Forwards every packet operation to the owned upstream.
class PacketConnWrapper : public constant::PacketConn {
 public:
  explicit PacketConnWrapper(std::unique_ptr<constant::PacketConn> up) : up_(std::move(up)) {}

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override { up_->AppendToChains(a); }
  const constant::Chain& Chains() const override { return up_->Chains(); }
  std::string RemoteDestination() const override { return up_->RemoteDestination(); }
  // PacketConn
  Executor GetExecutor() override { return up_->GetExecutor(); }
  Task<Result<std::pair<std::size_t, Addr>>> ReadFrom(std::span<std::byte> buf) override {
    return up_->ReadFrom(buf);
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override { return up_->WaitReadFrom(); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data, const Addr& to) override {
    return up_->WriteTo(data, to);
  }
  void Close() override { up_->Close(); }
  Addr LocalAddr() const override { return up_->LocalAddr(); }
  void SetReadDeadline(Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { up_->SetWriteDeadline(t); }
  constant::PacketConn* Upstream() override { return up_.get(); }

  constant::PacketConn& Inner() { return *up_; }

 protected:
  std::unique_ptr<constant::PacketConn> up_;
};

// An engine Conn over a plain stream it owns: it adds nothing on either side, so copiers may
// bypass it. The remote destination is the given text, or else the stream's remote address.
class StreamConn final : public constant::Conn {
 public:
  explicit StreamConn(constant::StreamPtr up, constant::Chain chain = {},
                      std::optional<std::string> remoteDestination = std::nullopt)
      : up_(std::move(up)),
        chain_(std::move(chain)),
        remote_(std::move(remoteDestination)) {}

  // Stream
  Executor GetExecutor() override { return up_->GetExecutor(); }
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override { return up_->Read(buf); }
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    return up_->Write(data);
  }
  Result<void> CloseWrite() override { return up_->CloseWrite(); }
  void Close() override { up_->Close(); }
  Addr LocalAddr() const override { return up_->LocalAddr(); }
  Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(Deadline t) override { up_->SetWriteDeadline(t); }
  constant::Stream* Upstream() override { return up_.get(); }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  int NativeHandle() override { return up_->NativeHandle(); }

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override;
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override {
    if (remote_) return *remote_;
    auto a = up_->RemoteAddr();
    return a ? a->String() : std::string();
  }

 private:
  constant::StreamPtr up_;
  constant::Chain chain_;
  std::optional<std::string> remote_;
};

// Follows Upstream() from `s` while each layer lets readers (writers) bypass it; the deepest
// layer reached is where a copier may read (write) directly.
constant::Stream& UnwrapReader(constant::Stream& s);
constant::Stream& UnwrapWriter(constant::Stream& s);

}  // namespace veyra::net
