// Adapts any engine Stream to Asio's AsyncReadStream and AsyncWriteStream, so Beast, the TLS
// stream and other Asio-based layers run over every layer (TLS over WebSocket over TLS over TCP).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <algorithm>
#include <exception>
#include <span>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::net {

// The Asio error code that stands for an engine error (end of stream is asio::error::eof).
boost::system::error_code ToErrorCode(const Error& e);

// Borrows the stream; the stream must outlive the adapter and its pending operations.
class AsyncStream {
 public:
  using executor_type = constant::Executor;
  using lowest_layer_type = AsyncStream;  // for asio::ssl::stream

  explicit AsyncStream(constant::Stream& s) : s_(&s) {}
  executor_type get_executor() { return s_->GetExecutor(); }
  constant::Stream& Inner() { return *s_; }
  lowest_layer_type& lowest_layer() { return *this; }
  const lowest_layer_type& lowest_layer() const { return *this; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& bufs, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          asio::mutable_buffer first = FirstOf<asio::mutable_buffer>(b);
          Launch(s_->Read(std::span(static_cast<std::byte*>(first.data()), first.size())),
                 first.size() == 0, std::move(handler));
        },
        token, bufs);
  }

  // One write per call: a sequence of small buffers (a message head, a chunk and its framing)
  // is gathered into one, so it leaves in one system call rather than one per buffer.
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& bufs, Token&& token) {
    namespace asio = boost::asio;
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          auto out = Gather(b);
          Launch(s_->Write(out), out.empty(), std::move(handler));
        },
        token, bufs);
  }

 private:
  // Bytes gathered into one write at most; a first buffer this large goes out as it is.
  static constexpr std::size_t kGather = 32 * 1024;

  // The bytes of one write: the first non-empty buffer when it stands alone or is large, else
  // a copy of the buffers that follow it up to kGather bytes (write_some may take fewer bytes
  // than offered). The copy lives in scratch_ until the next write, and only one write is in
  // flight at a time.
  template <class Seq>
  std::span<const std::byte> Gather(const Seq& seq) {
    namespace asio = boost::asio;
    auto it = asio::buffer_sequence_begin(seq);
    auto end = asio::buffer_sequence_end(seq);
    auto nonEmpty = [&] {
      while (it != end && asio::const_buffer(*it).size() == 0) ++it;
    };
    nonEmpty();
    if (it == end) return {};
    asio::const_buffer first(*it);
    auto firstSpan = std::span(static_cast<const std::byte*>(first.data()), first.size());
    ++it;
    nonEmpty();
    if (it == end || first.size() >= kGather) return firstSpan;
    scratch_.assign(firstSpan.begin(), firstSpan.end());
    for (; it != end && scratch_.size() < kGather; ++it) {
      asio::const_buffer b(*it);
      auto p = static_cast<const std::byte*>(b.data());
      scratch_.insert(scratch_.end(), p, p + std::min(b.size(), kGather - scratch_.size()));
    }
    return scratch_;
  }

  // The first non-empty buffer; write_some and read_some may move fewer bytes than offered.
  template <class Buffer, class Seq>
  static Buffer FirstOf(const Seq& seq) {
    for (auto it = boost::asio::buffer_sequence_begin(seq);
         it != boost::asio::buffer_sequence_end(seq); ++it) {
      Buffer b(*it);
      if (b.size() > 0) return b;
    }
    return Buffer();
  }

  template <class Handler>
  void Launch(constant::Task<Result<std::size_t>> op, bool empty, Handler handler) {
    namespace asio = boost::asio;
    auto ex = asio::get_associated_executor(handler, s_->GetExecutor());
    auto work = asio::make_work_guard(ex);
    if (empty) {  // zero bytes complete at once, as for a socket
      asio::post(ex, [h = std::move(handler), work]() mutable {
        std::move(h)(boost::system::error_code(), std::size_t(0));
      });
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::co_spawn(s_->GetExecutor(), std::move(op),
                   asio::bind_cancellation_slot(
                       slot, [h = std::move(handler), work = std::move(work)](
                                 std::exception_ptr ep, Result<std::size_t> r) mutable {
                         boost::system::error_code ec;
                         std::size_t n = 0;
                         if (ep)
                           ec = asio::error::fault;
                         else if (!r)
                           ec = ToErrorCode(r.error());
                         else
                           n = *r;
                         auto hex = work.get_executor();
                         asio::dispatch(
                             hex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
                       }));
  }

  constant::Stream* s_;
  std::vector<std::byte> scratch_;
};

}  // namespace veyra::net
