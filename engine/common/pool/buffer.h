// Growable byte buffers for building messages, recycled through a free list.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace veyra::pool {

// Written at the end, read from the front.
class Buffer {
 public:
  // The unread bytes.
  std::span<const std::byte> Bytes() const { return {buf_.data() + off_, buf_.size() - off_}; }
  std::string_view String() const {
    return {reinterpret_cast<const char*>(buf_.data() + off_), buf_.size() - off_};
  }
  std::size_t Len() const { return buf_.size() - off_; }
  std::size_t Cap() const { return buf_.capacity(); }

  // Appending first drops the read front once it is half the buffer, so a buffer that is never
  // read empty (a stream parser keeping a partial frame) stays bounded.
  void Write(std::span<const std::byte> p) {
    Compact();
    buf_.insert(buf_.end(), p.begin(), p.end());
  }
  void WriteString(std::string_view s) {
    Write({reinterpret_cast<const std::byte*>(s.data()), s.size()});
  }
  void WriteByte(std::byte b) { buf_.push_back(b); }
  // Room for `n` more bytes without another allocation.
  void Grow(std::size_t n) { buf_.reserve(buf_.size() + n); }
  // Copies unread bytes into `p`; returns how many.
  std::size_t Read(std::span<std::byte> p);
  // Drops the first `n` unread bytes (at most Len()).
  void Skip(std::size_t n);
  // Empty again; the grown capacity stays.
  void Reset() {
    buf_.clear();
    off_ = 0;
  }

 private:
  void Compact();
  std::vector<std::byte> buf_;
  std::size_t off_ = 0;
};

// A recycled buffer, or a new empty one.
std::unique_ptr<Buffer> GetBuffer();
// Resets `b` and keeps it for the next GetBuffer.
void PutBuffer(std::unique_ptr<Buffer> b);

}  // namespace veyra::pool
