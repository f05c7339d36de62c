/*
 * Delays the real connection until the first write, whose bytes are handed to the dial function.
 * Until that dial succeeds, reads sleep on a signal and on a context whose clock starts in the
 * constructor; afterwards reads, writes and deadlines go to the real connection. The connection
 * pointer is read and set under a mutex, and the closed flag is atomic, so a Close during the dial
 * is noticed once the dial returns.
 */
#include "engine/component/dialer/tfo.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/constant/adapters.h"

namespace veyra::component::dialer {

namespace asio = boost::asio;

TfoConn::TfoConn(const constant::Executor& ex, DialFn dial, std::chrono::nanoseconds timeout)
    : ex_(ex), dialFn_(std::move(dial)), dialed_(std::make_shared<net::Signal>(ex)) {
  // The window opens here, not at the first write: with a 50 ms timeout, a write made after 60 ms
  // dials with a context that has already expired.
  std::tie(ctx_, cancel_) =
      context::WithTimeout(context::Context::Background(),
                           std::chrono::duration_cast<context::Clock::duration>(timeout));
}

TfoConn::~TfoConn() { cancel_(); }

// The lock covers just the pointer read. Callers use the result after the unlock, so conn_ must
// stay in place once it is set.
constant::Conn* TfoConn::Conn() const {
  std::lock_guard lock(mu_);
  return conn_.get();
}

constant::Executor TfoConn::GetExecutor() {
  if (auto* c = Conn()) return c->GetExecutor();
  return ex_;
}

Task<Result<std::size_t>> TfoConn::Read(std::span<std::byte> buf) {
  using namespace asio::experimental::awaitable_operators;
  if (closed_) co_return Unexpected(ErrClosedPipe());
  if (!Conn()) {
    // The real connection is published before the wake, so a woken reader finds it.
    auto dialed = dialed_;
    auto ctx = ctx_;
    while (!Conn() && !ctx.Done()) co_await (dialed->Wait(constant::Deadline()) || ctx.Wait());
    // Close sets closed_ before it cancels, so a reader it wakes ends here; a read started after
    // Close gets the closed-pipe error above instead.
    if (closed_) co_return Unexpected(ErrUnexpectedEOF());
    if (!Conn()) co_return Unexpected(ErrUnexpectedEOF());
  }
  co_return co_await Conn()->Read(buf);
}

Task<Result<std::size_t>> TfoConn::Write(std::span<const std::byte> data) {
  if (closed_) co_return Unexpected(ErrClosedPipe());
  if (auto* c = Conn()) co_return co_await c->Write(data);
  auto r = co_await Dial(data);
  if (!r) co_return Unexpected(r.error());
  // The dial already took the bytes as early data, so writing them again would send them twice.
  co_return data.size();
}

// A failed dial leaves conn_ null and sends no signal: waiting readers go on waiting, and a later
// write can dial again within what is left of the window.
Task<Result<void>> TfoConn::Dial(std::span<const std::byte> early) {
  auto c = co_await dialFn_(ctx_, early);
  if (!c) co_return Unexpected(c.error());
  {
    // The lock must be gone before the Close below, which takes the same non-recursive mutex
    // through Conn().
    std::lock_guard lock(mu_);
    conn_ = std::move(*c);
  }
  // Close may have run during the dial: it found no connection to close.
  if (closed_) {
    Close();
    co_return Unexpected(ErrClosedPipe());
  }
  dialed_->Notify();
  co_return Result<void>{};
}

// With no connection there is no write half to shut, so the whole object closes and later writes
// fail.
Result<void> TfoConn::CloseWrite() {
  if (auto* c = Conn()) return c->CloseWrite();
  Close();
  return {};
}

void TfoConn::Close() {
  // The flag goes first. Dial stores conn_ and then reads closed_, so either the check below finds
  // the connection or Dial sees the flag and closes it.
  closed_ = true;
  cancel_();
  if (auto* c = Conn()) c->Close();
}

constant::Addr TfoConn::LocalAddr() const {
  if (auto* c = Conn()) return c->LocalAddr();
  return constant::MakeTCPAddr({});
}

constant::Addr TfoConn::RemoteAddr() const {
  if (auto* c = Conn()) return c->RemoteAddr();
  return constant::MakeTCPAddr({});
}

void TfoConn::SetReadDeadline(constant::Deadline t) {
  if (auto* c = Conn()) c->SetReadDeadline(t);
}

void TfoConn::SetWriteDeadline(constant::Deadline t) {
  if (auto* c = Conn()) c->SetWriteDeadline(t);
}

constant::Stream* TfoConn::Upstream() { return Conn(); }

int TfoConn::NativeHandle() {
  auto* c = Conn();
  return c ? c->NativeHandle() : -1;
}

void TfoConn::AppendToChains(const constant::ProxyAdapter& a) { chain_.push_back(a.Name()); }

std::string TfoConn::RemoteDestination() const {
  auto a = RemoteAddr();
  return a ? a->String() : std::string();
}

ConnPtr DialTFO(const constant::Executor& ex, const PlatformDialer& d, std::string network,
                std::string address, std::chrono::nanoseconds timeout) {
  // The function runs after this call returns, and again after a failed dial, so it owns its
  // dialer and strings and doesn't move them out.
  auto dialer = std::make_shared<PlatformDialer>(d);
  auto fn = [dialer, network = std::move(network), address = std::move(address)](
                context::Context ctx, std::span<const std::byte> early) {
    return dialer->DialEarly(std::move(ctx), network, address, early);
  };
  return std::make_unique<TfoConn>(ex, std::move(fn), timeout);
}

}  // namespace veyra::component::dialer
