// The client end of one VMess connection over a stream: the request header goes out at once or
// with the first write (early form), the first read takes the response header, and the body is
// chunked per the request's security and options. In datagram mode (UDP and the packet-address
// encoding) every write is one chunk and every read returns one chunk. A body read that fails
// part-way (a read deadline) loses nothing: the next read resumes the chunk.
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/wrapper.h"
#include "engine/transport/vmess/body.h"
#include "engine/transport/vmess/header.h"

namespace veyra::transport::vmess {

using constant::Task;

// "vmess: packet too large: %d": a datagram that does not fit one chunk (never split).
Error ErrPacketTooLarge(std::size_t n);

class Conn final : public constant::Stream {
 public:
  // `request` is the sealed header (AEAD or legacy) for `h`; `aead` tells which.
  Conn(constant::StreamPtr up, const RequestHeader& h, std::vector<std::byte> request, bool aead,
       bool datagram);
  // The server end of the request `h`: the response header goes out with the first write.
  struct ServerSide {};
  Conn(ServerSide, constant::StreamPtr up, const RequestHeader& h, bool aead, bool datagram);
  ~Conn() override;

  // Writes the request header alone (the dial's "at once" form).
  Task<Result<void>> WriteRequest();

  // Stream
  // Fails with "vmess: unexpected response header" when the server's V differs.
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  // Sends the end-of-stream chunk (chunked bodies) or half-closes the stream below.
  Result<void> CloseWrite() override;
  void Close() override { up_->Close(); }
  constant::Executor GetExecutor() override { return up_->GetExecutor(); }
  constant::Addr LocalAddr() const override { return up_->LocalAddr(); }
  constant::Addr RemoteAddr() const override { return up_->RemoteAddr(); }
  void SetReadDeadline(constant::Deadline t) override { up_->SetReadDeadline(t); }
  void SetWriteDeadline(constant::Deadline t) override { up_->SetWriteDeadline(t); }
  constant::Stream* Upstream() override { return up_.get(); }

 private:
  // The write side, shared with the task that sends the end chunk after CloseWrite.
  struct WriteSide {
    std::shared_ptr<constant::Stream> up;
    net::AsyncMutex lock;
    std::unique_ptr<BodyCodec> writer;
    std::vector<std::byte> request;  // pending until the first write
    std::vector<std::byte> out;
    bool endSent = false;
    WriteSide(std::shared_ptr<constant::Stream> u, constant::Executor ex)
        : up(std::move(u)), lock(std::move(ex)) {}
  };
  static Task<Result<void>> WriteLocked(std::shared_ptr<WriteSide> w,
                                        std::span<const std::byte> data, bool end);
  Task<Result<void>> ReadResponse();
  Task<Result<std::size_t>> ReadChunk(std::span<std::byte> buf);
  // Reads `part` from `got` on; `got` counts what arrived, also when the read fails.
  Task<Result<void>> ReadPart(std::span<std::byte> part, std::size_t& got);

  std::shared_ptr<constant::Stream> up_;
  std::shared_ptr<WriteSide> w_;
  RequestHeader h_;
  bool aead_;
  bool datagram_;
  std::unique_ptr<BodyCodec> reader_;
  crypto::XorStreamPtr responseCFB_;  // legacy header: the response stream, header and body
  bool responseRead_ = false;
  bool eof_ = false;
  // The chunk being read (its length field opened: sized_), then handed out.
  std::array<std::byte, 18> sizeField_{};
  std::size_t sizeGot_ = 0;
  bool sized_ = false;
  std::vector<std::byte> chunk_;
  std::size_t chunkGot_ = 0;
  std::size_t chunkOff_ = 0, chunkLen_ = 0;
};

}  // namespace veyra::transport::vmess
