// The padded form of an underlying connection: each direction's first kPaddedWrites writes are
// framed as [data length u16][padding length u16][data][padding zeros] with 256-767 zeros;
// afterwards bytes pass through unframed.
#pragma once

#include <functional>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::transport::multiplex {

inline constexpr int kPaddedWrites = 16;
inline constexpr std::size_t kMinPadding = 256, kMaxPadding = 767;

class PaddingConn final : public constant::Stream {
 public:
  // `padLength` picks each padding length (tests fix it); by default uniform in 256-767.
  explicit PaddingConn(constant::StreamPtr s, std::function<std::size_t()> padLength = {});

  constant::Executor GetExecutor() override { return s_->GetExecutor(); }
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  Result<void> CloseWrite() override { return s_->CloseWrite(); }
  void Close() override { s_->Close(); }
  constant::Addr LocalAddr() const override { return s_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return s_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { s_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { s_->SetWriteDeadline(t); }
  constant::Stream* Upstream() override { return s_.get(); }

 private:
  constant::StreamPtr s_;
  std::function<std::size_t()> padLength_;
  int readFrames_ = 0, writeFrames_ = 0;
  std::size_t dataLeft_ = 0;     // data bytes of the current read frame not handed out
  std::size_t paddingLeft_ = 0;  // its padding still to skip
  std::vector<std::byte> out_, skip_;
};

}  // namespace veyra::transport::multiplex
