/*
 * Consumes a buffer from the front by advancing an offset, and recycles whole Buffer objects
 * through one mutex-guarded idle list that hands out the latest returned first.
 */
#include "engine/common/pool/buffer.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace veyra::pool {

namespace {

constexpr std::size_t kIdleBuffers = 256;

struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<Buffer>> idle;
};

BufferPool& Buffers() {
  // Never deleted, so the list stays usable while other statics are destroyed at exit.
  static auto* p = new BufferPool();
  return *p;
}

}  // namespace

std::size_t Buffer::Read(std::span<std::byte> p) {
  std::size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  if (off_ == buf_.size()) Reset();
  return n;
}

void Buffer::Skip(std::size_t n) {
  off_ += std::min(n, Len());
  if (off_ == buf_.size()) Reset();
}

void Buffer::Compact() {
  // Waiting for half keeps the move no larger than what was read: with off_ 1000 of 1010 bytes,
  // only ten move.
  if (off_ == 0 || off_ < buf_.size() / 2) return;
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off_));
  off_ = 0;
}

std::unique_ptr<Buffer> GetBuffer() {
  auto& p = Buffers();
  {
    std::lock_guard lock(p.mu);
    if (!p.idle.empty()) {
      auto b = std::move(p.idle.back());
      p.idle.pop_back();
      return b;
    }
  }
  return std::make_unique<Buffer>();
}

void PutBuffer(std::unique_ptr<Buffer> b) {
  if (!b) return;
  b->Reset();
  auto& p = Buffers();
  std::lock_guard lock(p.mu);
  if (p.idle.size() < kIdleBuffers) p.idle.push_back(std::move(b));
}

}  // namespace veyra::pool
