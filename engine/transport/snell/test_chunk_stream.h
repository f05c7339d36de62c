// An in-memory stand-in for the AEAD chunk stream: each read hands out one scripted chunk (an
// empty one is a zero-length chunk, reported as the stream reports it), then end of stream;
// writes are recorded one per call.
#pragma once

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/runtime/runtime.h"
#include "engine/constant/conn.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::snell::testing {

using transport::testing::Bytes;
using transport::testing::Cat;
using transport::testing::Hex;

// What a test looks at after the stream was handed to the code under test.
struct ChunkLog {
  std::deque<std::vector<std::byte>> chunks;  // still to be read
  std::vector<std::string> writes;            // each write, as Hex ("" for an empty one)
  bool closed = false;
  bool failWrites = false;  // writes fail with "broken pipe"
};

class ChunkStream final : public constant::Stream {
 public:
  explicit ChunkStream(std::shared_ptr<ChunkLog> log) : log_(std::move(log)) {}

  constant::Executor GetExecutor() override { return runtime::DefaultExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override {
    if (log_->closed) co_return Unexpected(ErrNetClosing());
    if (left_.empty()) {
      if (log_->chunks.empty()) co_return Unexpected(ErrEOF());
      left_ = std::move(log_->chunks.front());
      log_->chunks.pop_front();
      if (left_.empty()) co_return Unexpected(shadowsocks::shadowaead::ErrZeroChunk());
    }
    std::size_t n = std::min(buf.size(), left_.size());
    std::copy_n(left_.begin(), n, buf.begin());
    left_.erase(left_.begin(), left_.begin() + std::ptrdiff_t(n));
    co_return n;
  }
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override {
    if (log_->closed) co_return Unexpected(ErrNetClosing());
    if (log_->failWrites) co_return Unexpected(Error::New("broken pipe"));
    log_->writes.push_back(Hex(data));
    co_return data.size();
  }
  void Close() override { log_->closed = true; }
  constant::Addr LocalAddr() const override { return nullptr; }
  constant::Addr RemoteAddr() const override { return nullptr; }
  void SetReadDeadline(constant::Deadline) override {}
  void SetWriteDeadline(constant::Deadline) override {}

 private:
  std::shared_ptr<ChunkLog> log_;
  std::vector<std::byte> left_;
};

}  // namespace veyra::transport::snell::testing
