// Small connection wrappers and operations the engine composes around streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/net/wrapper.h"
#include "engine/context/context.h"

namespace veyra::net {

// Delivers `data` (received earlier, e.g. early data of an upgrade request) before the stream.
class CachedConn final : public StreamWrapper {
 public:
  CachedConn(constant::StreamPtr up, std::vector<std::byte> data)
      : StreamWrapper(std::move(up)), data_(std::move(data)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  bool ReaderReplaceable() const override { return off_ == data_.size(); }
  bool WriterReplaceable() const override { return true; }
  std::span<const std::byte> PeekCached() override {
    return std::span<const std::byte>(data_).subspan(off_);
  }
  void DiscardCached(std::size_t n) override { off_ += std::min(n, data_.size() - off_); }

 private:
  std::vector<std::byte> data_;
  std::size_t off_ = 0;
};
constant::StreamPtr NewCachedConn(constant::StreamPtr c, std::vector<std::byte> data);

// Reads the peer's handshake response lazily, on the first read, so the first write goes out
// before the peer answered. A failed response fails every read; writes are never delayed.
class EarlyConn final : public StreamWrapper {
 public:
  using ResponseFunc = std::function<Task<Result<void>>()>;
  EarlyConn(constant::StreamPtr up, ResponseFunc res);
  ~EarlyConn() override;
  // Runs the response function once; concurrent callers wait for that run.
  Task<Result<void>> Response();
  bool Success() const;
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  bool ReaderReplaceable() const override { return Success(); }
  bool WriterReplaceable() const override { return true; }

 private:
  struct Once;
  ResponseFunc res_;
  std::unique_ptr<Once> once_;
};
constant::StreamPtr NewEarlyConn(constant::StreamPtr c, EarlyConn::ResponseFunc res);

// Keeps `ref` (the client object that made the stream) alive as long as the stream.
class RefConn final : public StreamWrapper {
 public:
  RefConn(constant::StreamPtr up, std::shared_ptr<const void> ref)
      : StreamWrapper(std::move(up)), ref_(std::move(ref)) {}
  ~RefConn() override { up_.reset(); }  // the stream goes before what it refers to
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::shared_ptr<const void> ref_;
};
constant::StreamPtr NewRefConn(constant::StreamPtr c, std::shared_ptr<const void> ref);

// An address whose network name and text the caller chooses; the real one rides along.
class CustomAddr final : public constant::NetAddr {
 public:
  CustomAddr(std::string network, std::string text, constant::Addr raw)
      : network_(std::move(network)), text_(std::move(text)), raw_(std::move(raw)) {}
  std::string Network() const override { return network_; }
  std::string String() const override { return text_; }
  constant::Addr RawAddr() const override { return raw_; }

 private:
  std::string network_, text_;
  constant::Addr raw_;
};
constant::Addr NewCustomAddr(std::string network, std::string text, constant::Addr raw);

// Runs `callback` once, after the first write, with that write's error (nil on success).
class FirstWriteCallBackConn final : public ConnWrapper {
 public:
  FirstWriteCallBackConn(constant::ConnPtr up, std::function<void(const Error&)> cb)
      : ConnWrapper(std::move(up)), callback_(std::move(cb)) {}
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return written_; }

 private:
  std::function<void(const Error&)> callback_;
  bool written_ = false;
};
constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr c,
                                            std::function<void(const Error&)> cb);

// Runs `fn` once, at the first Close (also when Close is called concurrently).
class CloseCallbackConn final : public ConnWrapper {
 public:
  CloseCallbackConn(constant::ConnPtr up, std::function<void()> fn)
      : ConnWrapper(std::move(up)), fn_(std::move(fn)) {}
  void Close() override;
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  std::function<void()> fn_;
  std::once_flag once_;
};
constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> fn);

class CloseCallbackPacketConn final : public PacketConnWrapper {
 public:
  CloseCallbackPacketConn(constant::PacketConnPtr up, std::function<void()> fn)
      : PacketConnWrapper(std::move(up)), fn_(std::move(fn)) {}
  void Close() override;

 private:
  std::function<void()> fn_;
  std::once_flag once_;
};
constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr c,
                                                   std::function<void()> fn);

// Streams whose handshake completes with the first write say so.
class HandshakeWaiter {
 public:
  virtual ~HandshakeWaiter() = default;
  virtual bool NeedHandshake() const = 0;
};
// The answer of the first layer down from `s` that is a HandshakeWaiter; false when none is.
bool NeedHandshake(constant::Stream* s);

// Closes `c` when `ctx` ends before the returned done operation is called. Call done exactly
// once, before `c` goes away; when the context ended first, done writes its error into `slot`.
using DoneFunc = std::function<void(Error* slot)>;
DoneFunc SetupContextForConn(const context::Context& ctx, constant::Stream& c);

// RFC 6455 payload masking in place; the mask bytes are `key`'s bytes from least significant up.
void MaskWebSocket(std::uint32_t key, std::span<std::byte> data);

}  // namespace veyra::net
