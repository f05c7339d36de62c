// The one writer of whole lines on the app connection. Lines from any thread go through one
// queue and one writing task, so two lines never interleave; several waiting lines may leave
// in one write.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/common/net/signal.h"
#include "engine/constant/conn.h"

namespace veyra::bridge {

class LineWriter {
 public:
  // Writes the bytes whole; false when the connection failed (the bytes are dropped).
  using Sink = std::function<constant::Task<bool>(const std::string& bytes)>;
  // Pushes from synchronous hooks wait in a bounded queue; beyond it they are dropped.
  static constexpr std::size_t kPushQueue = 1024;

  LineWriter(constant::Executor ex, Sink sink);

  // A reply: never dropped.
  void Reply(std::string line);
  // A push from a hook that must not wait; false when it was dropped.
  bool Push(std::string line);
  // Waits until the line was written (or the connection failed): the log forwarder's path.
  constant::Task<void> Send(std::string line);

  // The writing task; runs until Close.
  constant::Task<void> Run();
  void Close();

 private:
  struct Item {
    std::string line;
    bool push = false;
    std::shared_ptr<net::Signal> done;
  };
  bool enqueue(Item item);

  constant::Executor ex_;
  Sink sink_;
  std::mutex mu_;
  std::deque<Item> q_;
  std::size_t pushes_ = 0;
  bool closed_ = false;
  net::Signal wake_;
};

}  // namespace veyra::bridge
