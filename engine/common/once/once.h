// A one-time guard that can be re-armed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace veyra::once {

class Once {
 public:
  // Runs `fn` unless it already ran since the last Reset; concurrent callers wait for it.
  void Do(const std::function<void()>& fn) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    fn();
    done_.store(true, std::memory_order_release);
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }
  // The next Do runs its function again; a Do in progress finishes first.
  void Reset() {
    std::lock_guard lock(mu_);
    done_.store(false, std::memory_order_release);
  }

 private:
  std::mutex mu_;
  std::atomic<bool> done_ = false;
};

}  // namespace veyra::once
