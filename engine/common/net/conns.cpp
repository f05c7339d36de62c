/*
 * Implements thin layers that change one aspect of a connection and pass the rest to the one
 * below: replaying cached bytes, waiting for a handshake answer before reading, or running a
 * callback on first write or close. Two pieces deal with concurrency. EarlyConn lets one reader
 * run the response while others wait on signals, and SetupContextForConn shares a locked state
 * between a context watcher and the done function that ends it.
 */
#include "engine/common/net/conns.h"

#include <bit>
#include <cstring>
#include <mutex>

#include "engine/common/net/signal.h"

namespace veyra::net {

Task<Result<std::size_t>> CachedConn::Read(std::span<std::byte> buf) {
  if (off_ < data_.size()) {
    // A read is served from the cache or from the stream, never both: with 3 cached bytes and a
    // 2-byte buffer, two reads give 2 and 1 bytes, and the third reaches the stream.
    std::size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    if (off_ == data_.size()) data_ = {}, off_ = 0;
    co_return n;
  }
  co_return co_await up_->Read(buf);
}

constant::StreamPtr NewCachedConn(constant::StreamPtr c, std::vector<std::byte> data) {
  return std::make_unique<CachedConn>(std::move(c), std::move(data));
}

// `mu` guards the other fields. `waiters` points to signals that live in the frames of the waiting
// Response() calls.
struct EarlyConn::Once {
  std::mutex mu;
  bool started = false, done = false;
  Error err;
  std::vector<Signal*> waiters;
};

EarlyConn::EarlyConn(constant::StreamPtr up, ResponseFunc res)
    : StreamWrapper(std::move(up)), res_(std::move(res)), once_(std::make_unique<Once>()) {}
EarlyConn::~EarlyConn() = default;

Task<Result<void>> EarlyConn::Response() {
  Once& o = *once_;
  Signal sig(up_->GetExecutor());
  bool run = false;
  {
    std::lock_guard lock(o.mu);
    if (o.done) co_return o.err.IsNil() ? Result<void>() : Unexpected(o.err);
    if (!o.started)
      o.started = run = true;
    else
      o.waiters.push_back(&sig);
  }
  if (run) {
    // Runs without the lock, because the coroutine may suspend here and others must still be able
    // to queue up.
    auto r = co_await res_();
    std::lock_guard lock(o.mu);
    o.done = true;
    if (!r) o.err = r.error();
    // Notified under the lock: a woken caller needs `mu` before it can return and destroy its
    // signal, so the pointers stay valid through the loop.
    for (Signal* w : o.waiters) w->Notify();
    o.waiters.clear();
    co_return o.err.IsNil() ? Result<void>() : Unexpected(o.err);
  }
  // A wake-up alone proves nothing; `done` is checked again under the lock.
  for (;;) {
    co_await sig.Wait({});
    std::lock_guard lock(o.mu);
    if (o.done) co_return o.err.IsNil() ? Result<void>() : Unexpected(o.err);
  }
}

bool EarlyConn::Success() const {
  std::lock_guard lock(once_->mu);
  return once_->done && once_->err.IsNil();
}

Task<Result<std::size_t>> EarlyConn::Read(std::span<std::byte> buf) {
  auto r = co_await Response();
  if (!r) co_return Unexpected(r.error());
  co_return co_await up_->Read(buf);
}

constant::StreamPtr NewEarlyConn(constant::StreamPtr c, EarlyConn::ResponseFunc res) {
  return std::make_unique<EarlyConn>(std::move(c), std::move(res));
}

constant::StreamPtr NewRefConn(constant::StreamPtr c, std::shared_ptr<const void> ref) {
  return std::make_unique<RefConn>(std::move(c), std::move(ref));
}

constant::Addr NewCustomAddr(std::string network, std::string text, constant::Addr raw) {
  return std::make_shared<CustomAddr>(std::move(network), std::move(text), std::move(raw));
}

Task<Result<std::size_t>> FirstWriteCallBackConn::Write(std::span<const std::byte> data) {
  auto r = co_await up_->Write(data);
  if (!written_) {
    // Set before the callback runs, so a write made from inside it does not trigger it again.
    written_ = true;
    if (callback_) callback_(r ? Error() : r.error());
  }
  co_return r;
}

constant::ConnPtr NewFirstWriteCallBackConn(constant::ConnPtr c,
                                            std::function<void(const Error&)> cb) {
  return std::make_unique<FirstWriteCallBackConn>(std::move(c), std::move(cb));
}

void CloseCallbackConn::Close() {
  // A concurrent second Close waits here until `fn_` has returned. `fn_` must not close this same
  // connection, as that would enter the call_once again. The close below is passed down every
  // time.
  std::call_once(once_, [this] {
    if (fn_) fn_();
  });
  up_->Close();
}

constant::ConnPtr NewCloseCallbackConn(constant::ConnPtr c, std::function<void()> fn) {
  return std::make_unique<CloseCallbackConn>(std::move(c), std::move(fn));
}

void CloseCallbackPacketConn::Close() {
  std::call_once(once_, [this] {
    if (fn_) fn_();
  });
  up_->Close();
}

constant::PacketConnPtr NewCloseCallbackPacketConn(constant::PacketConnPtr c,
                                                   std::function<void()> fn) {
  return std::make_unique<CloseCallbackPacketConn>(std::move(c), std::move(fn));
}

bool NeedHandshake(constant::Stream* s) {
  for (; s; s = s->Upstream())
    if (auto* w = dynamic_cast<HandshakeWaiter*>(s)) return w->NeedHandshake();
  return false;
}

DoneFunc SetupContextForConn(const context::Context& ctx, constant::Stream& c) {
  struct State {
    std::mutex mu;  // held while the watcher closes, so done waits for it
    bool quit = false;
    Error err;
    context::Context::Registration reg;
  };
  auto st = std::make_shared<State>();
  auto reg = ctx.OnDone([st, ctx, &c] {
    std::lock_guard lock(st->mu);
    if (st->quit) return;
    c.Close();
    st->err = ctx.Err();
  });
  {
    std::lock_guard lock(st->mu);
    // Stored under the lock, because the watcher may already be running by now.
    st->reg = std::move(reg);
  }
  return [st](Error* slot) {
    // Declared outside the locked block, so the registration is destroyed with `mu` free and
    // cannot hold up a watcher waiting for it.
    context::Context::Registration reg;
    Error err;
    {
      std::lock_guard lock(st->mu);
      st->quit = true;
      err = st->err;
      reg = std::move(st->reg);
    }
    if (!err.IsNil() && slot) *slot = err;
  };
}

void MaskWebSocket(std::uint32_t key, std::span<std::byte> data) {
  std::size_t i = 0;
  const std::size_t n = data.size();
  if (std::endian::native == std::endian::little && n >= 8) {
    // Byte j of the little-endian word is masked with key byte j mod 4.
    std::uint64_t k64 = (std::uint64_t(key) << 32) | key;
    unsigned char* p = reinterpret_cast<unsigned char*>(data.data());
    for (; i + 8 <= n; i += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= k64;
      std::memcpy(p + i, &w, 8);
    }
  }
  for (; i < n; ++i) data[i] ^= static_cast<std::byte>((key >> (8 * (i % 4))) & 0xff);
}

}  // namespace veyra::net
