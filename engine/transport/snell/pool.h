// Reuse of version-2 Snell connections: a request ends with an end marker (a zero-length chunk)
// from each side, after which the connection waits in a pool for the next request.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "engine/component/pool/pool.h"
#include "engine/context/context.h"
#include "engine/transport/snell/snell.h"

namespace veyra::transport::snell {

inline constexpr std::size_t kPoolSize = 10;
inline constexpr std::int64_t kPoolMaxAgeMs = 15000;

class PoolConn;

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Dials a new version-2 connection (no request header written).
  using Factory = std::function<Task<Result<std::unique_ptr<Snell>>>(context::Context)>;
  using SnellPtr = std::shared_ptr<Snell>;

  Pool(Factory factory, component::pool::Clock clock);

  // The earliest returned idle connection not older than 15000 ms (older ones are closed on
  // the way), else a new one from the factory, whose error comes back as it is. Never waits
  // for anything but the lent connection's own end marker to go out.
  Task<Result<std::unique_ptr<PoolConn>>> GetContext(context::Context ctx);
  Task<Result<std::unique_ptr<PoolConn>>> Get() {
    return GetContext(context::Context::Background());
  }
  // Keeps `s` for the next request when its request ended both ways (the server's end marker
  // read; this side's is sent here unless sent already); otherwise, or when 10 are idle, closes
  // it.
  void Put(SnellPtr s);

 private:
  component::pool::Pool<SnellPtr> pool_;
};

std::shared_ptr<Pool> NewPool(Pool::Factory factory, component::pool::Clock clock = {});

// A Snell connection lent from a pool. Its end of stream is the server's end marker; closing
// it hands the connection back to the pool.
class PoolConn final : public constant::Stream {
 public:
  PoolConn(Pool::SnellPtr s, std::weak_ptr<Pool> pool) : s_(std::move(s)), pool_(std::move(pool)) {}
  ~PoolConn() override { Close(); }

  // Stream
  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  // A leftover end marker in front of the reply is skipped; the server's end marker of this
  // request reads as ErrEOF().
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  // Sends this side's end marker (once); the transport stays open.
  Result<void> CloseWrite() override;
  // Back to the pool (see Pool::Put); a write still in flight closes the connection instead.
  void Close() override;
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override {
    if (!closed_) s_->SetReadDeadline(t);
  }
  void SetWriteDeadline(constant::Deadline t) override {
    if (!closed_) s_->SetWriteDeadline(t);
  }

  Snell& Conn() { return *s_; }

 private:
  Pool::SnellPtr s_;
  std::weak_ptr<Pool> pool_;
  bool closed_ = false;
  std::atomic<bool> writing_{false};
};

}  // namespace veyra::transport::snell
