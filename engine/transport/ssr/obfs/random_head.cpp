/*
 * Opens a connection with a short random head and holds the caller's data until the server has
 * answered. The first write sends the head, later writes join the held data, and the first read
 * drops the answer and flushes what is held. Reader and writer share this state under an async
 * mutex, which also keeps writes in order during the flush. After that both directions go straight
 * to the socket.
 */
#include "engine/transport/ssr/obfs/random_head.h"

#include <atomic>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"
#include "engine/transport/ssr/tools/tools.h"

namespace veyra::transport::ssr::obfs {

namespace {

using constant::Task;

class RandomHeadConn final : public net::StreamWrapper {
 public:
  RandomHeadConn(constant::StreamPtr up, std::shared_ptr<const RandomHead> o, tools::SourcePtr rnd)
      : net::StreamWrapper(std::move(up)),
        obfs_(std::move(o)),
        rand_(std::move(rnd)),
        mu_(up_->GetExecutor()) {}

  // Stream
  Task<Result<std::size_t>> Write(std::span<const std::byte> b) override {
    // The acquire pairs with the release store after the flush, so a write that skips the mutex
    // starts only once the held data is out.
    if (rawTransSent_.load(std::memory_order_acquire)) co_return co_await up_->Write(b);
    if (!co_await mu_.Lock()) co_return Unexpected(ErrCanceled());
    Unlocker u{mu_};
    co_return co_await WriteLocked(b);
  }

  Task<Result<std::size_t>> Read(std::span<std::byte> p) override {
    if (rawTransRecv_) co_return co_await up_->Read(p);
    {
      // The server's answer to the head is discarded unread.
      pool::Bytes tmp = pool::Get(kReadBufferSize);
      auto r = co_await up_->Read(tmp.Span());
      if (!r) co_return Unexpected(r.error());
    }
    if (!co_await mu_.Lock()) co_return Unexpected(ErrCanceled());
    {
      Unlocker u{mu_};
      rawTransRecv_ = true;
      // The flush step of Write: held data goes out once the head has.
      if (hasSentHeader_) {
        auto f = co_await WriteLocked({});
        if (!f) co_return Unexpected(f.error());
      }
    }
    co_return co_await up_->Read(p);
  }

 private:
  struct Unlocker {
    net::AsyncMutex& m;
    ~Unlocker() { m.Unlock(); }
  };

  Task<Result<std::size_t>> WriteLocked(std::span<const std::byte> b) {
    // Checked again because the flush may have finished while this write waited for the mutex.
    if (rawTransSent_.load(std::memory_order_relaxed)) co_return co_await up_->Write(b);
    // Appended before any decision, so new bytes follow the older ones in the same write.
    held_.insert(held_.end(), b.begin(), b.end());
    if (hasSentHeader_) {
      // The bytes are only held, but are reported as written so that the caller goes on.
      if (!rawTransRecv_) co_return b.size();
      auto r = co_await up_->Write(held_);
      held_ = {};
      rawTransSent_.store(true, std::memory_order_release);
      if (!r) co_return Unexpected(r.error());
      co_return b.size();
    }
    hasSentHeader_ = true;
    // Gives 4 to 99 random bytes.
    const std::size_t n = std::size_t(rand_->Intn(96)) + 4;
    std::vector<std::byte> head(n);
    rand_->Read(head);
    // The checksum is computed before it is appended, so it covers the random bytes alone; a draw
    // of 5 makes 9 + 4 = 13 bytes.
    tools::PutLE32(head, ~tools::CRC32(head));
    auto r = co_await up_->Write(head);
    if (!r) co_return Unexpected(r.error());
    co_return b.size();
  }

  std::shared_ptr<const RandomHead> obfs_;
  tools::SourcePtr rand_;
  net::AsyncMutex mu_;
  // Guarded by mu_ (rawTransRecv_ is written only by the reader, under it).
  bool hasSentHeader_ = false;
  bool rawTransRecv_ = false;
  std::vector<std::byte> held_;
  std::atomic<bool> rawTransSent_{false};
};

}  // namespace

// The plug-in must be owned by a shared_ptr, and the conn draws from the same random source as its
// siblings.
constant::StreamPtr RandomHead::StreamConn(constant::StreamPtr c) const {
  return std::make_unique<RandomHeadConn>(std::move(c), shared_from_this(), base_.Rand);
}

}  // namespace veyra::transport::ssr::obfs
