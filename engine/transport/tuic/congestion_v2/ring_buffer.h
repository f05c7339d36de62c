// A growable ring of elements: it doubles (from 1 when empty-capacity) when a push finds it
// full, keeping the order. Reading or popping past the length is the caller's error.
#pragma once

#include <cassert>
#include <cstddef>
#include <vector>

namespace veyra::transport::tuic::congestion_v2 {

// Queues elements in a circular vector, written at the tail and taken from the head. Equal
// positions mean either empty or full, and `full_` tells which, so each change of position must
// update it. Growing moves the elements, which invalidates references from Front and At.
template <class T>
class RingBuffer {
 public:
  explicit RingBuffer(std::size_t capacity = 0) : ring_(capacity) {}

  std::size_t Capacity() const { return ring_.size(); }
  bool Empty() const { return !full_ && headPos_ == tailPos_; }
  std::size_t Len() const {
    if (full_) return ring_.size();
    // Wrapped case: with capacity 8, head 6 and tail 2, the length is 2 + 8 - 6 = 4.
    return tailPos_ >= headPos_ ? tailPos_ - headPos_ : tailPos_ + ring_.size() - headPos_;
  }

  void PushBack(T value) {
    // Must come first: at capacity 0 the modulo below would divide by zero.
    if (full_ || ring_.empty()) Grow();
    ring_[tailPos_] = std::move(value);
    tailPos_ = (tailPos_ + 1) % ring_.size();
    full_ = tailPos_ == headPos_;
  }
  T PopFront() {
    assert(!Empty());
    T v = std::move(ring_[headPos_]);
    // Releases whatever the moved-from element may still hold.
    ring_[headPos_] = T{};
    full_ = false;
    headPos_ = (headPos_ + 1) % ring_.size();
    return v;
  }
  T& Front() { return ring_[headPos_]; }
  T& At(std::size_t i) {
    assert(i < Len());
    return ring_[(headPos_ + i) % ring_.size()];
  }

 private:
  void Grow() {
    const std::size_t old = ring_.size();
    std::vector<T> next(old == 0 ? 1 : 2 * old);
    std::size_t n = 0;
    // Unwraps from the oldest: head 3 of 4 copies slots 3, 0, 1, 2.
    for (std::size_t i = headPos_; i < old; ++i) next[n++] = std::move(ring_[i]);
    for (std::size_t i = 0; i < headPos_; ++i) next[n++] = std::move(ring_[i]);
    ring_ = std::move(next);
    headPos_ = 0;
    tailPos_ = old;
    full_ = false;
  }

  std::vector<T> ring_;
  std::size_t headPos_ = 0;
  std::size_t tailPos_ = 0;
  bool full_ = false;
};

}  // namespace veyra::transport::tuic::congestion_v2
