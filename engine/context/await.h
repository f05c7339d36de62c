// Racing an awaitable operation against a context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "engine/context/context.h"

namespace veyra::context {

// Runs `op` until it finishes or `ctx` is done; a done context cancels `op` and gives ctx.Err().
template <class T>
boost::asio::awaitable<Result<T>> WithContext(const Context& ctx,
                                              boost::asio::awaitable<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (ctx.Done()) co_return Unexpected(ctx.Err());
  auto r = co_await (std::move(op) || ctx.Wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Unexpected(ctx.Err());
}

}  // namespace veyra::context
