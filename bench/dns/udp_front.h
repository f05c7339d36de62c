// The UDP side of the bench fronts: each query received on 127.0.0.1 goes to one upstream's
// ExchangeContext (no resolver, no cache), bounded by `timeout` when it is not zero; a failed
// exchange is answered SERVFAIL.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "engine/common/dnsmsg/msg.h"
#include "engine/context/context.h"
#include "engine/dns/resolver.h"

namespace veyra::bench {

namespace asio = boost::asio;

// Handles one query in a coroutine of its own, so a slow upstream does not hold up the receive
// loop in ServeUpstream. All arguments are taken by value because the coroutine is detached and
// outlives the loop iteration that started it.
inline asio::awaitable<void> AnswerOne(std::shared_ptr<asio::ip::udp::socket> s,
                                       dns::ClientPtr upstream, std::chrono::seconds timeout,
                                       std::vector<std::uint8_t> wire,
                                       asio::ip::udp::endpoint from) {
  auto q = dnsmsg::Msg::Unpack(wire);
  // A datagram that does not parse gets no reply, not even SERVFAIL.
  if (!q) co_return;
  auto ctx = context::Context::Background();
  // The empty function lets cancel() below run whether or not a timeout was set.
  context::CancelFunc cancel = [] {};
  if (timeout.count() > 0) std::tie(ctx, cancel) = context::WithTimeout(ctx, timeout);
  auto a = co_await upstream->ExchangeContext(ctx, *q);
  cancel();
  dnsmsg::Msg reply;
  if (a) {
    reply = std::move(*a);
  } else {
    reply.SetReplyTo(*q);
    reply.SetRcode(dnsmsg::kRcodeServerFailure);
  }
  auto out = reply.Pack();
  if (!out) co_return;
  // `out` stays in the coroutine frame until the send completes, and a send error comes back in
  // the ignored tuple instead of being thrown.
  co_await s->async_send_to(asio::buffer(*out), from, asio::as_tuple(asio::use_awaitable));
}

inline asio::awaitable<void> ServeUpstream(std::shared_ptr<asio::ip::udp::socket> s,
                                           dns::ClientPtr upstream, std::chrono::seconds timeout) {
  // One buffer serves every receive; 65535 is the largest length a UDP header can express.
  std::vector<std::uint8_t> buf(65535);
  while (true) {
    asio::ip::udp::endpoint from;
    auto r = co_await s->async_receive_from(asio::buffer(buf), from,
                                            asio::as_tuple(asio::use_awaitable));
    if (std::get<0>(r)) co_return;
    const std::size_t n = std::get<1>(r);
    // The next receive overwrites `buf`, so the query gets its own copy of the n bytes that
    // arrived.
    asio::co_spawn(s->get_executor(),
                   AnswerOne(s, upstream, timeout,
                             std::vector<std::uint8_t>(buf.begin(), buf.begin() + n), from),
                   asio::detached);
  }
}

}  // namespace veyra::bench
