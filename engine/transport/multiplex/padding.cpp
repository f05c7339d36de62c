/*
 * Frames and pads the early writes of a stream and undoes this on the reading side. Each direction
 * keeps its own frame count, so one may already be bare while the other is still framed. Both ends
 * must start wrapping at the same byte, or the reader would take data for a header. Read carries
 * what is left of the current frame from one call to the next.
 */
#include "engine/transport/multiplex/padding.h"

#include <random>

#include "engine/transport/socks5/addr.h"

namespace veyra::transport::multiplex {

using constant::Task;

namespace {

// The generator is per thread, so connections on different threads need no lock. Both bounds can
// be drawn.
std::size_t RandomPadding() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(kMinPadding, kMaxPadding)(rng);
}

}  // namespace

PaddingConn::PaddingConn(constant::StreamPtr s, std::function<std::size_t()> padLength)
    : s_(std::move(s)), padLength_(padLength ? std::move(padLength) : RandomPadding) {}

Task<Result<std::size_t>> PaddingConn::Read(std::span<std::byte> buf) {
  for (;;) {
    if (dataLeft_ > 0) {
      auto n = co_await s_->Read(buf.first(std::min(buf.size(), dataLeft_)));
      if (!n) co_return n;
      dataLeft_ -= *n;
      if (dataLeft_ == 0 && paddingLeft_ > 0) {
        skip_.resize(paddingLeft_);
        // The padding is read before the data is handed out, so a frame never ends half-read.
        if (auto r = co_await socks5::ReadFull(*s_, skip_); !r) co_return Unexpected(r.error());
        paddingLeft_ = 0;
      }
      co_return *n;
    }
    if (readFrames_ >= kPaddedWrites) co_return co_await s_->Read(buf);
    std::array<std::byte, 4> h;
    if (auto r = co_await socks5::ReadFull(*s_, h); !r) co_return Unexpected(r.error());
    ++readFrames_;
    dataLeft_ = std::to_integer<std::size_t>(h[0]) << 8 | std::to_integer<std::size_t>(h[1]);
    paddingLeft_ = std::to_integer<std::size_t>(h[2]) << 8 | std::to_integer<std::size_t>(h[3]);
    // A frame without data is skipped whole and the loop goes on to the next header, so the caller
    // is not handed a zero-byte read.
    if (dataLeft_ == 0 && paddingLeft_ > 0) {
      skip_.resize(paddingLeft_);
      if (auto r = co_await socks5::ReadFull(*s_, skip_); !r) co_return Unexpected(r.error());
      paddingLeft_ = 0;
    }
  }
}

Task<Result<std::size_t>> PaddingConn::Write(std::span<const std::byte> data) {
  std::size_t done = 0;
  while (writeFrames_ < kPaddedWrites && done < data.size()) {
    // The length field has two bytes, so a larger write is split: 100000 bytes become frames of
    // 65535 and 34465, and use up two of the sixteen.
    const std::size_t n = std::min<std::size_t>(data.size() - done, 65535);
    const std::size_t pad = std::min<std::size_t>(padLength_(), 65535);
    out_.assign(4 + n + pad, std::byte{0});
    out_[0] = std::byte(n >> 8);
    out_[1] = std::byte(n);
    out_[2] = std::byte(pad >> 8);
    out_[3] = std::byte(pad);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(done), n, out_.begin() + 4);
    if (auto w = co_await s_->Write(out_); !w) co_return Unexpected(w.error());
    ++writeFrames_;
    done += n;
  }
  if (done < data.size()) {
    if (auto w = co_await s_->Write(data.subspan(done)); !w) co_return Unexpected(w.error());
  }
  co_return data.size();
}

}  // namespace veyra::transport::multiplex
