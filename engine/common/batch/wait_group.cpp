/*
 * Guards the count and the waiter list with one mutex, so a Wait that sees a positive count is
 * listed before the final Done takes the list.
 */
#include "engine/common/batch/wait_group.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <memory>

namespace veyra::batch {

namespace asio = boost::asio;

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mu_);
    if (--count_ > 0) return;
    wake.swap(waiters_);
  }
  // Called with the mutex released, so no waker runs under it.
  for (auto& w : wake) w();
}

asio::awaitable<void> WaitGroup::Wait() {
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Room for one message keeps a wake that arrives before the receive starts.
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  {
    std::lock_guard lock(mu_);
    if (count_ <= 0) co_return;
    waiters_.push_back([ch] { ch->try_send(boost::system::error_code()); });
  }
  auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace veyra::batch
