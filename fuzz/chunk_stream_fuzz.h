// A scripted stream for the fuzz targets: the input split into chunks of
// [length u16 BE][bytes], handed out one per read, then end of stream; writes are dropped.
// Everything runs on one private io_context, which a run() drains.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <deque>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::fuzzing {

inline boost::asio::io_context& FuzzIo() {
  static boost::asio::io_context io;
  return io;
}

inline std::deque<std::vector<std::byte>> SplitChunks(const std::uint8_t* data, std::size_t size) {
  std::deque<std::vector<std::byte>> out;
  for (std::size_t at = 0; at + 2 <= size;) {
    std::size_t n =
        std::min<std::size_t>((std::size_t(data[at]) << 8) | data[at + 1], size - at - 2);
    at += 2;
    out.emplace_back(reinterpret_cast<const std::byte*>(data) + at,
                     reinterpret_cast<const std::byte*>(data) + at + n);
    at += n;
  }
  return out;
}

class ChunkStream final : public constant::Stream {
 public:
  explicit ChunkStream(std::deque<std::vector<std::byte>> chunks) : chunks_(std::move(chunks)) {}
  constant::Executor GetExecutor() override { return FuzzIo().get_executor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (closed_ || chunks_.empty()) co_return Unexpected(ErrEOF());
    auto& c = chunks_.front();
    std::size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(n));
    co_return n;
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> d) override {
    if (closed_) co_return Unexpected(ErrNetClosing());
    co_return d.size();
  }
  void Close() override { closed_ = true; }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::deque<std::vector<std::byte>> chunks_;
  bool closed_ = false;
};

}  // namespace veyra::fuzzing
