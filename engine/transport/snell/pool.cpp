#include "engine/transport/snell/pool.h"

#include <chrono>

#include "engine/transport/shadowsocks/shadowaead/cipher.h"

namespace veyra::transport::snell {

namespace {

using namespace std::chrono_literals;

// A marker is one small write; one that has not gone out by then means a stuck connection.
constexpr auto kEndMarkerWait = 5s;

Task<Result<Pool::SnellPtr>> Dial(Pool::Factory f, context::Context ctx) {
  auto c = co_await f(std::move(ctx));
  if (!c) co_return Unexpected(c.error());
  co_return Pool::SnellPtr(std::move(*c));
}

component::pool::Clock OrSteady(component::pool::Clock c) {
  if (c) return c;
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace

Pool::Pool(Factory factory, component::pool::Clock clock)
    : pool_([f = std::move(factory)](context::Context ctx) { return Dial(f, std::move(ctx)); },
            component::pool::WithSize(kPoolSize), component::pool::WithAge(kPoolMaxAgeMs),
            component::pool::WithClock(OrSteady(std::move(clock))),
            component::pool::WithEvict([](SnellPtr s) { s->Close(); })) {}

Task<Result<std::unique_ptr<PoolConn>>> Pool::GetContext(context::Context ctx) {
  for (;;) {
    auto r = co_await pool_.GetContext(ctx);
    if (!r) co_return Unexpected(r.error());
    SnellPtr s = std::move(*r);
    if (auto end = s->end_) {
      // Usually gone already; the next request must not overtake it.
      co_await end->done.Wait(std::chrono::steady_clock::now() + kEndMarkerWait);
      if (!end->finished.load(std::memory_order_acquire) || !end->result) {
        s->Close();
        continue;
      }
      s->end_.reset();
    }
    co_return std::make_unique<PoolConn>(std::move(s), weak_from_this());
  }
}

void Pool::Put(SnellPtr s) {
  if (!s->endRead_) {
    // Bytes of this request may still come; they must not reach the next one.
    s->Close();
    return;
  }
  Snell::StartEndMarker(s);
  s->ResetRequest();
  pool_.Put(std::move(s));
}

std::shared_ptr<Pool> NewPool(Pool::Factory factory, component::pool::Clock clock) {
  return std::make_shared<Pool>(std::move(factory), std::move(clock));
}

Task<Result<std::size_t>> PoolConn::Read(std::span<std::byte> buf) {
  if (closed_) co_return Unexpected(ErrNetClosing());
  auto r = co_await s_->Read(buf);
  // Met where the reply byte belongs: the previous answer's marker, left over.
  if (!r && r.error().Is(shadowsocks::shadowaead::ErrZeroChunk()) && !s_->reply_)
    r = co_await s_->Read(buf);
  co_return r;
}

Task<Result<std::size_t>> PoolConn::Write(std::span<const std::byte> data) {
  if (closed_ || s_->end_) co_return Unexpected(ErrNetClosing());
  writing_ = true;
  auto r = co_await s_->Write(data);
  writing_ = false;
  co_return r;
}

Result<void> PoolConn::CloseWrite() {
  if (closed_) return Unexpected(ErrNetClosing());
  if (!writing_) Snell::StartEndMarker(s_);
  return {};
}

void PoolConn::Close() {
  if (closed_) return;
  closed_ = true;
  s_->SetReadDeadline(constant::Deadline());
  auto pool = pool_.lock();
  if (pool && !writing_) {
    pool->Put(s_);
  } else {
    s_->Close();
  }
}

}  // namespace veyra::transport::snell
