#include "engine/common/net/chunk_buffer.h"

#include <algorithm>
#include <cstring>

namespace veyra::net {

namespace {

constexpr std::size_t kIdleRead = 2048;
constexpr std::size_t kBulkRead = pool::Allocator::kMaxSize;

}  // namespace

constant::Task<Result<void>> ChunkBuffer::ReadMore(constant::Stream& src, std::size_t need,
                                                   bool inRecord) {
  const std::size_t held = end_ - off_;
  const std::size_t want = std::max(need, bulk_ ? kBulkRead : kIdleRead);
  if (block_.size() - off_ < want) {
    if (block_.size() >= want) {
      std::memmove(block_.data(), block_.data() + off_, held);
    } else {
      auto b = pool::Get(std::int64_t(want));
      if (held > 0) std::memcpy(b.data(), block_.data() + off_, held);
      block_ = std::move(b);
    }
    off_ = 0;
    end_ = held;
  }
  const auto room = std::span(block_.data() + end_, block_.size() - end_);
  auto n = co_await src.Read(room);
  if (!n) {
    if (n.error().Is(ErrEOF()) && (held > 0 || inRecord)) co_return Unexpected(ErrUnexpectedEOF());
    co_return Unexpected(n.error());
  }
  end_ += *n;
  if (*n == room.size())
    bulk_ = true;
  else if (*n < kIdleRead)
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
