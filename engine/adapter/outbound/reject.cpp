/*
 * Builds outbounds that reach no server and hand out connections that carry nothing. The factories
 * at the end differ only in name, type and whether reads are held; DialContext turns that last
 * choice into one of two streams, and packet requests get the same do-nothing object in both
 * cases. Streams answer reads and writes with end of file, the dropping one only after its sleep.
 * The sleep function travels from the factory through the adapter into each dropping stream.
 */
#include "engine/adapter/outbound/reject.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/runtime/runtime.h"

namespace veyra::adapter::outbound {

namespace asio = boost::asio;

Task<void> SteadySleep(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // An aborted wait is stored here instead of thrown, so the sleep then just ends early.
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable_t<constant::Executor>(), ec));
}

namespace {

// Common do-nothing parts of the reject streams.
class NothingStream : public constant::Stream {
 public:
  // There is no socket to take an executor from, so the process default is given.
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Task<Result<std::size_t>> Write(std::span<const std::byte>) override {
    co_return Unexpected(ErrEOF());
  }
  Result<void> CloseWrite() override { return {}; }
  void Close() override {}
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}
};

class NopConn final : public NothingStream {
 public:
  Task<Result<std::size_t>> Read(std::span<std::byte>) override { co_return Unexpected(ErrEOF()); }
};

// Reads are what the relay does with it, so they are the ones held. The wait is not shortened
// by close or deadlines here; a caller's read deadline ends its wait through the deadline layer
// around it while this sleep runs out in the background.
class DropConn final : public NothingStream {
 public:
  explicit DropConn(Sleeper s) : sleep_(std::move(s)) {}
  Task<Result<std::size_t>> Read(std::span<std::byte>) override {
    Sleeper s = sleep_;  // the frame keeps its own copy should the stream go first
    // With SteadySleep this lasts 60 seconds; each read starts a wait of its own. Close does
    // nothing on this stream, so it cannot cut the wait short.
    co_await s(kDropWait);
    co_return Unexpected(ErrEOF());
  }

 private:
  Sleeper sleep_;
};

// Packets written vanish and reads end at once. The chain stays empty because AppendToChains
// ignores its argument.
class NopPacketConn final : public constant::PacketConn {
 public:
  void AppendToChains(const constant::ProxyAdapter&) override {}
  const constant::Chain& Chains() const override { return chain_; }
  std::string RemoteDestination() const override { return ""; }
  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  Task<Result<std::pair<std::size_t, constant::Addr>>> ReadFrom(std::span<std::byte>) override {
    co_return Unexpected(ErrEOF());
  }
  Task<Result<constant::WaitReadResult>> WaitReadFrom() override { co_return Unexpected(ErrEOF()); }
  Task<Result<std::size_t>> WriteTo(std::span<const std::byte> data,
                                    const constant::Addr&) override {
    // Reports the full size, so a sender sees success and not an error for each packet.
    co_return data.size();
  }
  void Close() override {}
  constant::Addr LocalAddr() const override {
    // Built once and shared by all instances, so callers get a usable address and not null as from
    // the streams.
    static const constant::Addr any = constant::MakeUDPAddr(*netip::AddrPort::Parse("0.0.0.0:0"));
    return any;
  }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  constant::Chain chain_;
};

std::shared_ptr<Reject> Make(std::string name, constant::AdapterType tp, bool drop, Sleeper s) {
  BaseParams p;
  p.Name = std::move(name);
  p.Type = tp;
  // UDP is on for each kind, and no server address is set since none is ever dialled.
  p.UDP = true;
  return std::make_shared<Reject>(std::move(p), drop, std::move(s));
}

}  // namespace

Task<Result<ConnPtr>> Reject::DialContext(const context::Context&, const MetadataPtr&,
                                          const DialOptions&) {
  if (drop_) co_return NewConn(std::make_unique<DropConn>(sleep_), *this);
  co_return NewConn(std::make_unique<NopConn>(), *this);
}

Task<Result<PacketConnPtr>> Reject::ListenPacketContext(const context::Context&, const MetadataPtr&,
                                                        const DialOptions&) {
  // drop_ is not consulted: packet reads of REJECT-DROP end immediately too.
  co_return NewPacketConn(std::make_unique<NopPacketConn>(), *this);
}

std::shared_ptr<Reject> NewRejectWithOption(const RejectOption& option) {
  return Make(option.Name, constant::AdapterType::Reject, false, SteadySleep);
}
std::shared_ptr<Reject> NewReject() {
  return Make("REJECT", constant::AdapterType::Reject, false, SteadySleep);
}
std::shared_ptr<Reject> NewRejectDrop(Sleeper sleep) {
  return Make("REJECT-DROP", constant::AdapterType::RejectDrop, true, std::move(sleep));
}
// Behaves like REJECT when dialled; only the name and type tell the two apart.
std::shared_ptr<Reject> NewPass() {
  return Make("PASS", constant::AdapterType::Pass, false, SteadySleep);
}

}  // namespace veyra::adapter::outbound
