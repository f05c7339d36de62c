// A fixed set of threads that share the decryption of one batch of datagrams with the caller.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace veyra::transport::wireguard {

class CryptoWorkers {
 public:
  // `n` tasks in all: the caller and n - 1 threads (none for n <= 1), started by the first
  // batch that uses them, so an idle device holds none.
  explicit CryptoWorkers(std::size_t n) : n_(n < 1 ? 1 : n) {}
  ~CryptoWorkers();
  CryptoWorkers(const CryptoWorkers&) = delete;
  CryptoWorkers& operator=(const CryptoWorkers&) = delete;

  std::size_t Size() const { return n_; }
  // Runs fn(i) for every i below `count`, spread over the caller and as many threads as give
  // each task kPerTask calls (a smaller batch runs on the caller alone); returns when all have
  // run. Callers are serialised.
  void Run(std::size_t count, const std::function<void(std::size_t)>& fn);

 private:
  void Loop();
  // Takes indices of the current batch until none is left.
  void Drain(std::unique_lock<std::mutex>& lk);

  static constexpr std::size_t kPerTask = 8;

  const std::size_t n_;
  std::mutex runMu_;  // one batch at a time; guards threads_
  std::mutex mu_;
  std::condition_variable work_, done_;
  const std::function<void(std::size_t)>* fn_ = nullptr;
  std::size_t count_ = 0, next_ = 0, finished_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace veyra::transport::wireguard
