// The client end of one VMess connection over a stream: the request header goes out at once or
// with the first write (early form), the first read takes the response header, and the body is
// chunked per the request's security and options. In datagram mode (UDP and the packet-address
// encoding) every write is one chunk and every read returns one chunk. Reads go through a
// buffer that takes what the stream below holds; a read hands out every whole chunk in it that
// fits (one in datagram mode), so a burst of chunks costs one read below. A read that fails
// part-way (a read deadline) loses nothing: the bytes stay buffered and the next read resumes.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/common/net/async_mutex.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/net/chunk_buffer.h"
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
  // Hands out the opened payload and opens every whole chunk buffered, as far as `buf` goes.
  std::size_t Drain(std::span<std::byte> buf);
  void ReleaseIfDrained() {
    if (payLen_ == 0) in_.ReleaseIfEmpty();
  }

  std::shared_ptr<constant::Stream> up_;
  std::shared_ptr<WriteSide> w_;
  RequestHeader h_;
  bool aead_;
  bool datagram_;
  std::unique_ptr<BodyCodec> reader_;
  bool responseRead_ = false;
  bool eof_ = false;
  std::optional<Error> readErr_;  // a chunk that failed to open, reported after what came before
  // The response header and body as read. The chunk whose length field was opened (sized_) has
  // chunkSize_ bytes; its opened payload, in place, is [pay_, pay_ + payLen_) until handed out.
  net::ChunkBuffer in_;
  bool sized_ = false;
  std::size_t chunkSize_ = 0;
  std::byte* pay_ = nullptr;
  std::size_t payLen_ = 0;
};

}  // namespace veyra::transport::vmess
