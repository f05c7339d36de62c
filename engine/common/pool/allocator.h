// Recycled byte blocks in eleven power-of-two classes from 64 B to 64 KiB. A block is handed
// out without clearing (only new blocks are zero-filled), so readers see old bytes beyond
// what they wrote themselves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/common/errors/error.h"

namespace veyra::pool {

class Allocator;

// An owned byte block with a length and a capacity (the block's size). A block that came from
// an Allocator's class goes back to it when the Bytes is destroyed; Put does that early.
class Bytes {
 public:
  Bytes() = default;
  // A new zero-filled block of `cap` bytes that belongs to no allocator; len <= cap.
  Bytes(std::size_t len, std::size_t cap);
  Bytes(Bytes&& o) noexcept;
  Bytes& operator=(Bytes&& o) noexcept;
  Bytes(const Bytes&) = delete;
  Bytes& operator=(const Bytes&) = delete;
  ~Bytes();

  std::byte* data() { return data_; }
  const std::byte* data() const { return data_; }
  std::size_t size() const { return len_; }
  std::size_t capacity() const { return cap_; }
  bool empty() const { return len_ == 0; }
  std::byte& operator[](std::size_t i) { return data_[i]; }
  const std::byte& operator[](std::size_t i) const { return data_[i]; }
  std::byte* begin() { return data_; }
  std::byte* end() { return data_ + len_; }
  const std::byte* begin() const { return data_; }
  const std::byte* end() const { return data_ + len_; }

  std::span<std::byte> Span() { return {data_, len_}; }
  std::span<const std::byte> Span() const { return {data_, len_}; }
  operator std::span<std::byte>() { return Span(); }
  operator std::span<const std::byte>() const { return Span(); }
  // Changes the length within the capacity (throws std::out_of_range beyond it).
  void Resize(std::size_t len);

 private:
  friend class Allocator;
  void Release();

  std::byte* data_ = nullptr;
  std::size_t len_ = 0;
  std::size_t cap_ = 0;
  Allocator* owner_ = nullptr;  // set for blocks of a class
};

class Allocator {
 public:
  static constexpr int kClasses = 11;
  static constexpr std::size_t kMinSize = 64;
  static constexpr std::size_t kMaxSize = 65536;

  Allocator();
  // Blocks still out must not outlive their allocator.
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // Length `size`, capacity the smallest class of at least max(size, 64); sizes above 64 KiB
  // get an exact block that is not pooled. A negative size throws std::out_of_range.
  Bytes Get(std::int64_t size);
  // Judged by capacity: a class size goes back to its class; 0, 1 to 32 and above 65536 are
  // ignored; another capacity fails with "allocator Put() incorrect buffer size". Either way
  // `b` is empty afterwards.
  Error Put(Bytes b);

  // The class index for a capacity that is a power of two in [64, 65536], else -1.
  static int ClassOf(std::size_t cap);

 private:
  friend class Bytes;
  struct Shard;
  void Recycle(std::byte* block, int cls);
  std::byte* Take(int cls);

  std::unique_ptr<Shard[]> shards_;
};

// The process-wide allocator.
Allocator& DefaultAllocator();
inline Bytes Get(std::int64_t size) { return DefaultAllocator().Get(size); }
inline Error Put(Bytes b) { return DefaultAllocator().Put(std::move(b)); }

}  // namespace veyra::pool
