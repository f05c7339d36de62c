/*
 * Keeps the unread bytes as a window from off_ to end_, over the inline array or a pooled block,
 * and widens it by single reads from the stream below, which Need repeats until enough bytes are
 * there.
 */
#include "engine/common/net/chunk_buffer.h"

#include <algorithm>
#include <cstring>

namespace veyra::net {

namespace {

constexpr std::size_t kBulkRead = pool::Allocator::kMaxSize;

}  // namespace

constant::Task<Result<void>> ChunkBuffer::ReadMore(constant::Stream& src, std::size_t need,
                                                   bool inRecord) {
  const std::size_t held = end_ - off_;
  if (held == 0 && !bulk_ && need <= kInline) {
    block_ = pool::Bytes();
    off_ = end_ = 0;
  } else if (const std::size_t want = std::max(need, kBulkRead); Capacity() - off_ < want) {
    if (Capacity() >= want) {
      std::memmove(Base(), Base() + off_, held);
    } else {
      // The old storage has to outlive the copy, so block_ is replaced after it; Base() may be the
      // inline array or the old block here.
      auto b = pool::Get(std::int64_t(want));
      if (held > 0) std::memcpy(b.data(), Base() + off_, held);
      block_ = std::move(b);
    }
    off_ = 0;
    end_ = held;
  }
  const auto room = std::span(Base() + end_, Capacity() - end_);
  auto n = co_await src.Read(room);
  if (!n) {
    if (n.error().Is(ErrEOF()) && (held > 0 || inRecord)) co_return Unexpected(ErrUnexpectedEOF());
    co_return Unexpected(n.error());
  }
  end_ += *n;
  // A read of 256 bytes or more that does not fill the room leaves bulk_ as it was.
  if (*n == room.size())
    bulk_ = true;
  else if (*n < kInline)
    bulk_ = false;
  co_return Result<void>{};
}

constant::Task<Result<void>> ChunkBuffer::Need(constant::Stream& src, std::size_t n,
                                               bool inRecord) {
  while (Size() < n)
    if (auto r = co_await ReadMore(src, n, inRecord); !r) co_return Unexpected(r.error());
  co_return Result<void>{};
}

void ChunkBuffer::ReleaseIfEmpty() {
  if (off_ < end_) return;
  block_ = pool::Bytes();
  off_ = end_ = 0;
}

}  // namespace veyra::net
