/*
 * Runs one function over a range of indices on the calling thread and helper threads. Run
 * publishes a batch under `mu_` and raises the generation, which wakes helpers in Loop; caller and
 * helpers then take indices in Drain, releasing the lock around each call. The caller drains too,
 * so a batch finishes even if no helper wakes in time.
 */
#include "engine/transport/wireguard/crypto_workers.h"

#include <algorithm>

namespace veyra::transport::wireguard {

CryptoWorkers::~CryptoWorkers() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (auto& t : threads_) t.join();
}

void CryptoWorkers::Drain(std::unique_lock<std::mutex>& lk) {
  while (next_ < count_) {
    const std::size_t i = next_++;
    const auto* fn = fn_;
    lk.unlock();
    (*fn)(i);
    lk.lock();
    if (++finished_ == count_) done_.notify_all();
  }
}

void CryptoWorkers::Loop() {
  std::unique_lock lk(mu_);
  std::uint64_t seen = generation_;
  for (;;) {
    work_.wait(lk, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    Drain(lk);
  }
}

void CryptoWorkers::Run(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (n_ == 1 || count < 2 * kPerTask) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::lock_guard run(runMu_);
  while (threads_.size() + 1 < n_) threads_.emplace_back([this] { Loop(); });
  std::unique_lock lk(mu_);
  fn_ = &fn;
  count_ = count;
  next_ = finished_ = 0;
  ++generation_;
  // Each task should have a few messages to open: waking a thread costs about as much as
  // opening one or two.
  const std::size_t tasks = std::min(n_, count / kPerTask);
  for (std::size_t i = 1; i < tasks; ++i) work_.notify_one();
  Drain(lk);
  done_.wait(lk, [&] { return finished_ == count_; });
  fn_ = nullptr;
  // A helper that wakes late finds no index left and never touches the cleared function pointer.
  count_ = next_ = 0;
}

}  // namespace veyra::transport::wireguard
