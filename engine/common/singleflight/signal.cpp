/*
 * Holds a flag under mu_ and wakes both kinds of waiter when Set flips it: threads through the
 * condition variable, coroutines through a one-slot channel that each registers as a waker.
 */
#include "engine/common/singleflight/signal.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

namespace veyra::singleflight {

namespace asio = boost::asio;

void Signal::Set() {
  std::vector<std::function<void()>> wakers;
  {
    std::lock_guard lock(mu_);
    if (set_) return;
    set_ = true;
    wakers.swap(wakers_);
  }
  cv_.notify_all();
  for (auto& w : wakers) w();
}

bool Signal::IsSet() const {
  std::lock_guard lock(mu_);
  return set_;
}

void Signal::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return set_; });
}

asio::awaitable<void> Signal::AsyncWait() {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  if (IsSet()) co_return;
  // The one slot keeps a wake-up sent before async_receive starts.
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mu_);
    // Set may have run since IsSet; a waker added now would land in a list nobody runs again.
    if (set_) co_return;
    wakers_.push_back([ch] { ch->try_send(boost::system::error_code()); });
  }
  auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace veyra::singleflight
