// Counts running tasks; coroutines await the count reaching zero.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <mutex>
#include <vector>

namespace veyra::batch {

class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  // Completes once the count is zero (at once when it already is).
  boost::asio::awaitable<void> Wait();

 private:
  std::mutex mu_;
  int count_ = 0;
  std::vector<std::function<void()>> waiters_;
};

}  // namespace veyra::batch
