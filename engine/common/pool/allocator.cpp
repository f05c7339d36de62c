/*
 * Hands out byte blocks in power-of-two size classes and keeps returned ones on free lists for
 * reuse. Get picks a class and Take finds a block; the Bytes handle remembers its allocator, so
 * Release, run by the destructor, sends the block to Recycle. Put does the same explicitly. Each
 * shard has its own mutex, and no path holds two of them at once.
 */
#include "engine/common/pool/allocator.h"

#include <atomic>
#include <bit>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace veyra::pool {

namespace {

// Free lists are split in shards picked by thread so that threads rarely meet on one mutex;
// a thread whose shard is empty borrows from the others before allocating.
constexpr unsigned kShards = 16;

unsigned ThreadShard() {
  // Threads are numbered as they first arrive, so the 17th shares shard 0 with the first.
  static std::atomic<unsigned> next{0};
  thread_local const unsigned idx = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return idx;
}

constexpr std::size_t ClassSize(int cls) { return std::size_t{64} << cls; }

// Idle blocks kept per shard and class: about 1 MiB each, at least 8 blocks.
constexpr std::size_t IdleLimit(int cls) {
  // For the 64-byte class this gives 16384 blocks.
  std::size_t n = (std::size_t{1} << 20) / ClassSize(cls);
  return n < 8 ? 8 : n;
}

}  // namespace

struct Allocator::Shard {
  std::mutex mu;
  std::array<std::vector<std::byte*>, kClasses> free;
};

Bytes::Bytes(std::size_t len, std::size_t cap) {
  if (len > cap) throw std::out_of_range("pool.Bytes: len out of range");
  data_ = cap ? new std::byte[cap]() : nullptr;
  len_ = len;
  cap_ = cap;
}

Bytes::Bytes(Bytes&& o) noexcept
    : data_(std::exchange(o.data_, nullptr)),
      len_(std::exchange(o.len_, 0)),
      cap_(std::exchange(o.cap_, 0)),
      owner_(std::exchange(o.owner_, nullptr)) {}

Bytes& Bytes::operator=(Bytes&& o) noexcept {
  if (this != &o) {
    // The block held so far must go back before its pointer is overwritten.
    Release();
    data_ = std::exchange(o.data_, nullptr);
    len_ = std::exchange(o.len_, 0);
    cap_ = std::exchange(o.cap_, 0);
    owner_ = std::exchange(o.owner_, nullptr);
  }
  return *this;
}

Bytes::~Bytes() { Release(); }

void Bytes::Resize(std::size_t len) {
  if (len > cap_) throw std::out_of_range("pool.Bytes: len out of range");
  len_ = len;
}

void Bytes::Release() {
  if (!data_) return;
  // Without an owner the block came straight from the heap.
  if (owner_)
    owner_->Recycle(data_, Allocator::ClassOf(cap_));
  else
    delete[] data_;
  data_ = nullptr;
  len_ = cap_ = 0;
  owner_ = nullptr;
}

Allocator::Allocator() : shards_(new Shard[kShards]) {}

Allocator::~Allocator() {
  // Frees idle blocks only; a Bytes still in use points back here, so it must be released before
  // the allocator goes.
  for (unsigned s = 0; s < kShards; ++s)
    for (auto& list : shards_[s].free)
      for (auto* b : list) delete[] b;
}

int Allocator::ClassOf(std::size_t cap) {
  if (cap < kMinSize || cap > kMaxSize || !std::has_single_bit(cap)) return -1;
  // 64 is 2 to the 6th, so 64 gives class 0 and 256 gives class 2.
  return std::countr_zero(cap) - 6;
}

std::byte* Allocator::Take(int cls) {
  unsigned own = ThreadShard();
  {
    Shard& s = shards_[own];
    std::lock_guard lock(s.mu);
    auto& list = s.free[cls];
    if (!list.empty()) {
      std::byte* b = list.back();
      list.pop_back();
      return b;
    }
  }
  for (unsigned i = 1; i < kShards; ++i) {
    Shard& s = shards_[(own + i) % kShards];
    // A busy shard is skipped, so borrowing never waits for another thread.
    std::unique_lock lock(s.mu, std::try_to_lock);
    if (!lock.owns_lock()) continue;
    auto& list = s.free[cls];
    if (!list.empty()) {
      std::byte* b = list.back();
      list.pop_back();
      return b;
    }
  }
  // Only a fresh block is zeroed; a reused one keeps its earlier bytes.
  return new std::byte[ClassSize(cls)]();
}

void Allocator::Recycle(std::byte* block, int cls) {
  // The block joins the shard of the releasing thread, which may differ from the one it was taken
  // from.
  Shard& s = shards_[ThreadShard()];
  {
    std::lock_guard lock(s.mu);
    auto& list = s.free[cls];
    if (list.size() < IdleLimit(cls)) {
      list.push_back(block);
      return;
    }
  }
  delete[] block;
}

Bytes Allocator::Get(std::int64_t size) {
  if (size < 0) throw std::out_of_range("alloc.Get: len out of range");
  Bytes b;
  if (size == 0) return b;
  auto n = static_cast<std::size_t>(size);
  // Oversized blocks get no owner, so Release deletes them instead of recycling.
  if (n > kMaxSize) return Bytes(n, n);
  // Using n - 1 keeps exact powers in their own class: 128 gives class 1, and so does 65, while
  // 129 gives class 2.
  int cls = n <= kMinSize ? 0 : static_cast<int>(std::bit_width(n - 1)) - 6;
  b.data_ = Take(cls);
  b.len_ = n;
  b.cap_ = ClassSize(cls);
  b.owner_ = this;
  return b;
}

Error Allocator::Put(Bytes b) {
  std::size_t k = b.cap_;
  if (k == 0 || k > kMaxSize) return Error();
  // On this and the other early returns, the destructor of b still disposes of any block.
  if (!std::has_single_bit(k)) return Error::New("allocator Put() incorrect buffer size");
  if (k < kMinSize) return Error();
  // Empties b first, or its destructor would give the same block back a second time.
  std::byte* block = std::exchange(b.data_, nullptr);
  b.len_ = b.cap_ = 0;
  b.owner_ = nullptr;
  Recycle(block, ClassOf(k));
  return Error();
}

Allocator& DefaultAllocator() {
  // Never destroyed: blocks may be given back while the process exits.
  static auto* a = new Allocator();
  return *a;
}

}  // namespace veyra::pool
