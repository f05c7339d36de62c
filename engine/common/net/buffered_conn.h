// A stream with a read-ahead buffer: listeners and the sniffer look at the first bytes without
// consuming them, and a relay takes the bytes read ahead before it copies the rest.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/common/net/wrapper.h"

namespace veyra::net {

inline constexpr std::size_t kBufferedConnSize = 4096;

const Error& ErrBufferFull();         // "bufio: buffer full"
const Error& ErrInvalidUnreadByte();  // "bufio: invalid use of UnreadByte"

class BufferedConn final : public StreamWrapper {
 public:
  explicit BufferedConn(constant::StreamPtr up, std::size_t size = kBufferedConnSize);
  // Starts with `unread` in front of the stream; the buffer is at least that large.
  BufferedConn(constant::StreamPtr up, std::vector<std::byte> unread);

  // The next n bytes without consuming them, reading ahead as needed. Fails with the read
  // error when fewer arrive, with ErrBufferFull() when n exceeds the buffer. The span stays
  // valid until the next read through this connection.
  Task<Result<std::span<const std::byte>>> Peek(std::size_t n);
  bool Peeked() const { return peeked_; }
  void ResetPeeked() { peeked_ = false; }
  std::size_t Buffered() const { return w_ - r_; }
  // Drops n bytes, reading them when they are not buffered yet.
  Task<Result<std::size_t>> Discard(std::size_t n);
  Task<Result<std::byte>> ReadByte();
  Result<void> UnreadByte();
  // Puts bytes in front of what is still to come; false (nothing changed) when they do not fit.
  bool AppendData(std::span<const std::byte> data);
  // This connection is its own buffered reader (Peek, ReadByte, Read).
  BufferedConn& Reader() { return *this; }
  // From now on small writes are kept back until a read has to go to the connection, a write
  // no longer fits, or FlushWrites: a handshake whose client sent everything at once answers in
  // one segment instead of one per reply. A write kept back reports success; a failure to send
  // it shows at the flush.
  void HoldWrites() { holding_ = true; }
  // Sends what is kept back and stops holding.
  Task<Result<void>> FlushWrites();

  // Stream
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  bool ReaderReplaceable() const override { return dropped_ || Buffered() == 0; }
  bool WriterReplaceable() const override { return !holding_ && held_.empty(); }
  // The read-ahead bytes; once they are taken and nothing is left the buffer is freed for good.
  std::span<const std::byte> PeekCached() override;
  void DiscardCached(std::size_t n) override;

 private:
  // One read of the upstream into the free room (compacting first when the room is at the end).
  Task<Result<void>> Fill();
  Task<Result<void>> SendHeld();

  std::vector<std::byte> buf_;
  std::size_t r_ = 0, w_ = 0;
  bool peeked_ = false;
  bool dropped_ = false;
  int lastByte_ = -1;  // the byte that UnreadByte may put back, or -1
  bool holding_ = false;
  std::vector<std::byte> held_;  // writes kept back
};

// `c` itself when it is a BufferedConn, else a new one over it.
std::unique_ptr<BufferedConn> NewBufferedConn(constant::StreamPtr c);
// `c` unchanged when `unread` is empty; else a BufferedConn that yields `unread` first (a parser
// read further than the bytes it consumed). Its peeked mark is set.
constant::StreamPtr WarpConnWithBioReader(constant::StreamPtr c, std::vector<std::byte> unread);

}  // namespace veyra::net
