// A one-shot event that plain threads and coroutines can both wait on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace veyra::singleflight {

class Signal {
 public:
  // Wakes every waiter; later calls do nothing.
  void Set();
  bool IsSet() const;
  // Blocks the calling thread until Set.
  void Wait();
  // Completes once Set; cancelling the wait throws operation_aborted.
  boost::asio::awaitable<void> AsyncWait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  std::vector<std::function<void()>> wakers_;
};

}  // namespace veyra::singleflight
