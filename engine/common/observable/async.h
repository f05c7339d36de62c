// Awaiting a subscription's next event from a coroutine.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/common/observable/observable.h"

namespace veyra::observable {

// The next event, or nullopt once the queue is closed and drained. One coroutine at a time
// may wait on a subscription; cancelling the wait throws operation_aborted.
template <class T>
boost::asio::awaitable<std::optional<T>> Next(Subscription<T>& sub) {
  namespace asio = boost::asio;
  if (auto v = sub.TryReceive()) co_return v;
  if (sub.Closed()) co_return std::nullopt;
  using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  auto ch = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  std::weak_ptr<Channel> weak = ch;
  sub.OnReady([weak] {
    if (auto c = weak.lock()) c->try_send(boost::system::error_code());
  });
  struct Unhook {
    Subscription<T>& s;
    ~Unhook() { s.OnReady(nullptr); }
  } unhook{sub};
  for (;;) {
    // Checked after hooking, so an event queued in between still wakes us.
    if (auto v = sub.TryReceive()) co_return v;
    if (sub.Closed()) co_return std::nullopt;
    auto [ec] = co_await ch->async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(ec);
  }
}

}  // namespace veyra::observable
