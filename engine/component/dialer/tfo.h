// A lazy TCP Fast Open connection: the first write opens the real connection and its bytes
// travel with the connection request, so writers that speak first save a round trip.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "engine/common/net/conns.h"
#include "engine/common/net/signal.h"
#include "engine/component/dialer/platform.h"

namespace veyra::component::dialer {

constexpr auto kTfoDialTimeout = std::chrono::seconds(5);

class TfoConn final : public constant::Conn, public net::HandshakeWaiter {
 public:
  using DialFn =
      std::function<Task<Result<ConnPtr>>(context::Context, std::span<const std::byte> early)>;
  // Everything from now to the end of the opening dial must fit in `timeout`.
  TfoConn(const constant::Executor& ex, DialFn dial, std::chrono::nanoseconds timeout);
  ~TfoConn() override;

  // Stream
  constant::Executor GetExecutor() override;
  // Waits (until the dial or the end of the 5 s window) for the first write to connect.
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override;
  void Close() override;
  constant::Addr LocalAddr() const override;
  constant::Addr RemoteAddr() const override;
  // Ignored until the real connection exists.
  void SetReadDeadline(constant::Deadline t) override;
  void SetWriteDeadline(constant::Deadline t) override;
  constant::Stream* Upstream() override;
  bool ReaderReplaceable() const override { return Conn() != nullptr; }
  bool WriterReplaceable() const override { return Conn() != nullptr; }
  int NativeHandle() override;

  // Connection
  void AppendToChains(const constant::ProxyAdapter& a) override;
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override;

  // Opens the real connection carrying `early`; on failure a later write tries again.
  Task<Result<void>> Dial(std::span<const std::byte> early);
  // The first write completes the connection.
  bool NeedHandshake() const override { return Conn() == nullptr; }
  // Deadlines set now would be lost: a reader that needs one adds its own.
  bool NeedAdditionalReadDeadline() const { return Conn() == nullptr; }

 private:
  constant::Conn* Conn() const;

  constant::Executor ex_;
  DialFn dialFn_;
  context::Context ctx_;
  context::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  ConnPtr conn_;
  std::shared_ptr<net::Signal> dialed_;
  constant::Chain chain_;
};

// The lazy connection for `network` and `address` through a copy of `d` (which carries the
// keep-alive, multipath and binding settings). The caller's context is not used: the dial has
// its own window of `timeout`.
ConnPtr DialTFO(const constant::Executor& ex, const PlatformDialer& d, std::string network,
                std::string address, std::chrono::nanoseconds timeout = kTfoDialTimeout);

}  // namespace veyra::component::dialer
