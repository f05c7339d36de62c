// A lock-guarded list in insertion order, used as a bounded history by its callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace veyra::queue {

template <class T>
class Queue {
 public:
  // The capacity hint only matters for vector-like storage; a deque needs none.
  explicit Queue(std::size_t capacityHint = 0) { (void)capacityHint; }

  // Appends at the end, in order.
  template <class... A>
  void Put(A&&... items) {
    if constexpr (sizeof...(A) > 0) {
      std::unique_lock lock(mu_);
      (items_.push_back(std::forward<A>(items)), ...);
    }
  }
  // Removes and returns the oldest item; T{} when empty.
  T Pop() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return T{};
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }
  // The newest item; T{} when empty.
  T Last() const {
    std::shared_lock lock(mu_);
    if (items_.empty()) return T{};
    return items_.back();
  }
  // Oldest first.
  std::vector<T> Copy() const {
    std::shared_lock lock(mu_);
    return std::vector<T>(items_.begin(), items_.end());
  }
  std::int64_t Len() const {
    std::shared_lock lock(mu_);
    return static_cast<std::int64_t>(items_.size());
  }

 private:
  mutable std::shared_mutex mu_;
  std::deque<T> items_;
};

}  // namespace veyra::queue
