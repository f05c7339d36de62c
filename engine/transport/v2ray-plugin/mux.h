// One multiplexed sub-connection over a stream, as v2ray-plugin servers expect: a New frame
// opens it before the first data, each write is Keep data frames, closing sends End.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "engine/constant/conn.h"

namespace veyra::transport::v2rayplugin {

class Mux final : public constant::Stream {
 public:
  // `host`: an IP address in text form; network "udp" opens a UDP session, anything else TCP.
  Mux(constant::StreamPtr conn, std::uint16_t id, std::string_view host, std::uint16_t port,
      std::string_view network);
  ~Mux() override;

  constant::Executor GetExecutor() override { return up_->GetExecutor(); }
  // Data of incoming frames; frames without data and keep-alives are skipped, an End frame is
  // end of stream.
  constant::Task<Result<std::size_t>> Read(std::span<std::byte> b) override;
  // Writes over 65,535 bytes go out as several frames; the count excludes the frame heads.
  constant::Task<Result<std::size_t>> Write(std::span<const std::byte> b) override;
  // Sends the End frame (unless a write is on the wire), then closes the connection.
  void Close() override;
  constant::Addr LocalAddr() const override { return up_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { up_->SetWriteDeadline(t); }
  constant::Stream* Upstream() override { return up_.get(); }

 private:
  std::shared_ptr<constant::Stream> up_;
  std::uint16_t id_;
  std::atomic<bool> closed_{false};
  // Read side.
  std::size_t remain_ = 0;
  bool ended_ = false;
  // Write side.
  std::vector<std::byte> otb_;
  std::atomic<bool> writing_{false};
};

}  // namespace veyra::transport::v2rayplugin
