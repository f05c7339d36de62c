// A wake-up flag that any thread may raise and one coroutine at a time awaits, optionally with
// a deadline. Waking is only a hint: the waiter rechecks its state (under its lock) after every
// wake, so a lost race between a wake and the deadline never loses a result.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/constant/conn.h"

namespace veyra::net {

class Signal {
 public:
  explicit Signal(const constant::Executor& ex) : ch_(ex, 1) {}
  void Notify() { ch_.try_send(boost::system::error_code()); }
  // Returns on a wake, at `dl` (the zero time: no limit) or when the awaiter is cancelled.
  constant::Task<void> Wait(constant::Deadline dl) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    auto token = asio::as_tuple(asio::use_awaitable);
    if (dl == constant::Deadline()) {
      co_await ch_.async_receive(token);
      co_return;
    }
    asio::steady_timer t(co_await asio::this_coro::executor, dl);
    co_await (ch_.async_receive(token) || t.async_wait(token));
  }

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> ch_;
};

}  // namespace veyra::net
