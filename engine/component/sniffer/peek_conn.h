// What the dispatcher needs of a buffered inbound stream: look ahead without consuming.
#pragma once

#include <cstddef>
#include <span>

#include "engine/common/errors/error.h"
#include "engine/constant/conn.h"

namespace veyra::component::sniffer {

class PeekConn {
 public:
  virtual ~PeekConn() = default;
  // The next n bytes without consuming them, reading ahead as needed; fails with the read error
  // when fewer arrive (a timeout under the read deadline) or when n exceeds the buffer. The span
  // stays valid until the next read through the connection.
  virtual constant::Task<Result<std::span<const std::byte>>> Peek(std::size_t n) = 0;
  // Bytes already read ahead; peeking that many never reads.
  virtual std::size_t Buffered() const = 0;
  // The zero time point clears the deadline.
  virtual void SetReadDeadline(constant::Deadline t) = 0;
};

// Borrows any buffered stream with Peek, Buffered and SetReadDeadline of these forms.
template <class Conn>
class PeekConnOf final : public PeekConn {
 public:
  explicit PeekConnOf(Conn& c) : c_(c) {}
  constant::Task<Result<std::span<const std::byte>>> Peek(std::size_t n) override {
    co_return co_await c_.Peek(n);
  }
  std::size_t Buffered() const override { return c_.Buffered(); }
  void SetReadDeadline(constant::Deadline t) override { c_.SetReadDeadline(t); }

 private:
  Conn& c_;
};

}  // namespace veyra::component::sniffer
