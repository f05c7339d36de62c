// A wake-up flag that any thread may raise and one coroutine at a time awaits, optionally with
// a deadline. Waking is only a hint: the waiter rechecks its state (under its lock) after every
// wake, so a lost race between a wake and the deadline never loses a result.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "engine/constant/conn.h"

namespace veyra::net {

class Signal {
 public:
  explicit Signal(const constant::Executor& ex) : ch_(std::make_shared<Channel>(ex, 1)) {}
  void Notify() { ch_->try_send(boost::system::error_code()); }
  // Returns on a wake, at `dl` (the zero time: no limit) or when the awaiter is cancelled.
  //
  // The receive itself is never cancelled: a cancelled receive on this channel can swallow the
  // sends that follow it, and the next wait then sleeps for ever. The deadline and the
  // awaiter's cancellation wake the receive with a send of their own instead.
  constant::Task<void> Wait(constant::Deadline dl) {
    namespace asio = boost::asio;
    auto cs = co_await asio::this_coro::cancellation_state;
    auto slot = cs.slot();
    if (slot.is_connected())
      slot.assign(
          [ch = ch_](asio::cancellation_type) { ch->try_send(boost::system::error_code()); });
    std::optional<asio::steady_timer> t;
    if (dl != constant::Deadline()) {
      t.emplace(co_await asio::this_coro::executor, dl);
      t->async_wait([ch = ch_](boost::system::error_code ec) {
        if (!ec) ch->try_send(boost::system::error_code());
      });
    }
    co_await ch_->async_receive(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                             asio::as_tuple(asio::use_awaitable)));
    if (slot.is_connected()) slot.clear();
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  // Shared with a timer handler that may still run after the wait ended.
  std::shared_ptr<Channel> ch_;
};

}  // namespace veyra::net
