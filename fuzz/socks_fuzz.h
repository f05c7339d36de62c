// Runs a coroutine of the SOCKS codecs to its end on a private io_context: the scripted stream
// never suspends, so one run() finishes it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/constant/conn.h"

template <class T>
veyra::constant::Task<void> StoreResult(veyra::constant::Task<T> task, T* out) {
  *out = co_await std::move(task);
}

template <class T>
T RunFuzzTask(veyra::constant::Task<T> task) {
  static boost::asio::io_context io;
  T out{};
  boost::asio::co_spawn(io, StoreResult(std::move(task), &out), boost::asio::detached);
  io.restart();
  io.run();
  return out;
}
