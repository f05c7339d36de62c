// Runs a coroutine to completion from a plain thread (main, tests, CPU workers).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/runtime/runtime.h"

namespace veyra::runtime {

// Blocks the calling thread (which must not be one of the runtime's) until `task` is done.
template <class T>
T RunSync(asio::awaitable<T> task, asio::any_io_executor ex = {}) {
  if (!ex) ex = asio::make_strand(DefaultExecutor());
  return asio::co_spawn(ex, std::move(task), asio::use_future).get();
}

}  // namespace veyra::runtime
