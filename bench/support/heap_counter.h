// Counts the live heap and its peak by replacing the global allocator. Include it in exactly one
// source file of a benchmark binary: it defines the replacement operators.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace veyra::bench {

inline std::atomic<std::int64_t> heapLive{0};
inline std::atomic<std::int64_t> heapPeak{0};

inline void TrackHeap(std::int64_t delta) {
  std::int64_t now = heapLive.fetch_add(delta, std::memory_order_relaxed) + delta;
  std::int64_t peak = heapPeak.load(std::memory_order_relaxed);
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Starts a measurement: the live bytes now, from which the peak is counted.
inline std::int64_t StartHeapPeak() {
  std::int64_t before = heapLive.load();
  heapPeak.store(before);
  return before;
}
// The peak above `before` since StartHeapPeak, in MiB.
inline double HeapPeakMiB(std::int64_t before) {
  return static_cast<double>(heapPeak.load() - before) / (1 << 20);
}

}  // namespace veyra::bench

// Each block carries its size in front so that delete can count it.
void* operator new(std::size_t n) {
  auto* p = static_cast<std::size_t*>(std::malloc(n + 16));
  if (!p) throw std::bad_alloc();
  *p = n;
  veyra::bench::TrackHeap(static_cast<std::int64_t>(n));
  return reinterpret_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(p) - 16);
  veyra::bench::TrackHeap(-static_cast<std::int64_t>(*base));
  std::free(base);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
