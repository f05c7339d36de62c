/*
 * Puts a read-ahead buffer in front of a stream and can hold back small writes. Unread bytes lie
 * in buf_ from r_ up to w_; reads take from that range and call Fill when it is empty. PeekCached
 * frees the buffer once it is drained, after which Read goes straight upstream, while the calls
 * that need a buffer allocate it again. lastByte_ permits a single step back after ReadByte.
 */
#include "engine/common/net/buffered_conn.h"

#include <algorithm>
#include <cstring>

namespace veyra::net {

const Error& ErrBufferFull() {
  static const Error e = Error::New("bufio: buffer full");
  return e;
}
const Error& ErrInvalidUnreadByte() {
  static const Error e = Error::New("bufio: invalid use of UnreadByte");
  return e;
}

BufferedConn::BufferedConn(constant::StreamPtr up, std::size_t size)
    : StreamWrapper(std::move(up)), buf_(size) {}

// w_ takes the size before the body moves unread away. Ten unread bytes give r_ = 0, w_ = 10 and a
// 4096-byte buffer with room to read on.
BufferedConn::BufferedConn(constant::StreamPtr up, std::vector<std::byte> unread)
    : StreamWrapper(std::move(up)), w_(unread.size()), peeked_(true) {
  buf_ = std::move(unread);
  if (buf_.size() < kBufferedConnSize) buf_.resize(kBufferedConnSize);
}

namespace {
// Writes kept back while holding, at most.
constexpr std::size_t kHeldWrites = 1024;
}  // namespace

Task<Result<void>> BufferedConn::SendHeld() {
  std::vector<std::byte> out;
  // The bytes move into this frame before the first suspension, and short writes loop over the
  // remainder. After a failed write the rest is not queued again.
  out.swap(held_);
  std::span<const std::byte> rest(out);
  while (!rest.empty()) {
    auto w = co_await up_->Write(rest);
    if (!w) co_return Unexpected(w.error());
    rest = rest.subspan(*w);
  }
  co_return Result<void>();
}

Task<Result<void>> BufferedConn::FlushWrites() {
  holding_ = false;
  if (held_.empty()) co_return Result<void>();
  co_return co_await SendHeld();
}

Task<Result<std::size_t>> BufferedConn::Write(std::span<const std::byte> data) {
  if (!holding_ && held_.empty()) co_return co_await up_->Write(data);
  // New data goes behind older held bytes to keep the stream in order. With 1000 bytes held, 24
  // more stay back, but 25 exceed the limit and everything is sent; holding then continues.
  held_.insert(held_.end(), data.begin(), data.end());
  if (holding_ && held_.size() <= kHeldWrites) co_return data.size();
  auto w = co_await SendHeld();
  if (!w) co_return Unexpected(w.error());
  co_return data.size();
}

Task<Result<void>> BufferedConn::Fill() {
  // The peer may be waiting for what is kept back before it sends more.
  if (!held_.empty())
    if (auto w = co_await SendHeld(); !w) co_return Unexpected(w.error());
  // Without room at the end the read would get an empty span. With r_ = 4000 and w_ = 4096, 96
  // bytes move to the front and 4000 become free.
  if (r_ > 0 && w_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  auto n = co_await up_->Read(std::span(buf_).subspan(w_));
  if (!n) co_return Unexpected(n.error());
  w_ += *n;
  co_return Result<void>();
}

Task<Result<std::span<const std::byte>>> BufferedConn::Peek(std::size_t n) {
  peeked_ = true;
  lastByte_ = -1;
  // Must come before the size check, since a dropped buffer has size 0 and would refuse any n
  // above 0.
  if (dropped_) buf_.resize(kBufferedConnSize), dropped_ = false;
  if (n > buf_.size()) co_return Unexpected(ErrBufferFull());
  if (buf_.size() - r_ < n) {  // not enough room after the read position
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  // If a read fails here, the bytes that did arrive stay buffered, so a failed Peek consumes
  // nothing.
  while (Buffered() < n) {
    auto f = co_await Fill();
    if (!f) co_return Unexpected(f.error());
  }
  co_return std::span<const std::byte>(buf_.data() + r_, n);
}

Task<Result<std::size_t>> BufferedConn::Discard(std::size_t n) {
  lastByte_ = -1;
  std::size_t done = 0;
  while (done < n) {
    if (Buffered() == 0) {
      if (dropped_) buf_.resize(kBufferedConnSize), dropped_ = false;
      // Starting from 0 offers Fill the whole buffer; n may exceed the buffer size and then takes
      // several rounds.
      r_ = w_ = 0;
      auto f = co_await Fill();
      if (!f) co_return Unexpected(f.error());
    }
    std::size_t k = std::min(n - done, Buffered());
    r_ += k;
    done += k;
  }
  co_return done;
}

Task<Result<std::byte>> BufferedConn::ReadByte() {
  if (Buffered() == 0) {
    if (dropped_) buf_.resize(kBufferedConnSize), dropped_ = false;
    r_ = w_ = 0;
    auto f = co_await Fill();
    if (!f) co_return Unexpected(f.error());
  }
  std::byte b = buf_[r_++];
  lastByte_ = static_cast<int>(b);
  co_return b;
}

Result<void> BufferedConn::UnreadByte() {
  // AppendData and PeekCached can reset r_ to 0 without clearing lastByte_, so the second test
  // keeps r_ from going below zero.
  if (lastByte_ < 0 || r_ == 0) return Unexpected(ErrInvalidUnreadByte());
  --r_;
  buf_[r_] = static_cast<std::byte>(lastByte_);
  lastByte_ = -1;
  return {};
}

bool BufferedConn::AppendData(std::span<const std::byte> data) {
  if (dropped_) buf_.resize(kBufferedConnSize), dropped_ = false;
  const std::size_t size = buf_.size();
  // Counts free room at both ends. With size 4096, r_ = 100 and w_ = 4090, 50 bytes fit in the 106
  // free, but only after the unread bytes move to the front.
  if (size - Buffered() < data.size()) return false;
  if (size - w_ < data.size()) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (!data.empty()) std::memcpy(buf_.data() + w_, data.data(), data.size());
  w_ += data.size();
  return true;
}

Task<Result<std::size_t>> BufferedConn::Read(std::span<std::byte> buf) {
  lastByte_ = -1;
  if (buf.empty()) co_return 0;
  if (Buffered() == 0) {
    // Large reads and a dropped buffer go straight to the connection, without a copy.
    if (dropped_ || buf.size() >= buf_.size()) {
      if (!held_.empty())
        if (auto w = co_await SendHeld(); !w) co_return Unexpected(w.error());
      co_return co_await up_->Read(buf);
    }
    r_ = w_ = 0;
    auto f = co_await Fill();
    if (!f) co_return Unexpected(f.error());
  }
  // Returns what is buffered, even if less than asked, instead of waiting for more.
  std::size_t n = std::min(buf.size(), Buffered());
  std::memcpy(buf.data(), buf_.data() + r_, n);
  r_ += n;
  co_return n;
}

std::span<const std::byte> BufferedConn::PeekCached() {
  if (dropped_) return {};
  if (Buffered() == 0) {
    // `buf_ = {}` would only clear it and keep the block; the swap frees it.
    std::vector<std::byte>().swap(buf_);
    r_ = w_ = 0;
    dropped_ = true;
    return {};
  }
  return std::span<const std::byte>(buf_.data() + r_, Buffered());
}

void BufferedConn::DiscardCached(std::size_t n) {
  lastByte_ = -1;
  // The clamp keeps r_ from passing w_, which would make the unsigned Buffered() wrap around.
  r_ += std::min(n, Buffered());
}

std::unique_ptr<BufferedConn> NewBufferedConn(constant::StreamPtr c) {
  if (auto* b = dynamic_cast<BufferedConn*>(c.get())) {
    // Ownership moves to the narrower pointer only after the cast succeeded, so an existing buffer
    // and its unread bytes are kept.
    c.release();
    return std::unique_ptr<BufferedConn>(b);
  }
  return std::make_unique<BufferedConn>(std::move(c));
}

constant::StreamPtr WarpConnWithBioReader(constant::StreamPtr c, std::vector<std::byte> unread) {
  if (unread.empty()) return c;
  return std::make_unique<BufferedConn>(std::move(c), std::move(unread));
}

}  // namespace veyra::net
