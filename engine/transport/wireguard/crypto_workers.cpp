#include "engine/transport/wireguard/crypto_workers.h"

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
  if (n_ == 1 || count < kMinShared) {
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
  work_.notify_all();
  Drain(lk);
  done_.wait(lk, [&] { return finished_ == count_; });
  fn_ = nullptr;
  count_ = next_ = 0;
}

}  // namespace veyra::transport::wireguard
