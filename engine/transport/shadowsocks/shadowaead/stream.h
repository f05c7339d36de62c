// The chunked stream of AEAD Shadowsocks: per direction a salt, then chunks of a sealed 2-byte
// length and the sealed payload, each seal taking the next little-endian nonce. The Writer and
// Reader are the chunk codec the method suite shares (the 2022 form only raises the payload cap
// and adds fixed-size header chunks).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "engine/common/crypto/aead.h"
#include "engine/common/net/chunk_buffer.h"
#include "engine/common/net/wrapper.h"
#include "engine/common/pool/allocator.h"
#include "engine/transport/shadowsocks/shadowaead/cipher.h"

namespace veyra::transport::shadowsocks::shadowaead {

using constant::Task;

inline constexpr std::size_t kPayloadSizeMask = 0x3FFF;
inline constexpr std::size_t kBufSize = 17408;  // 0x4400

// Adds one to a little-endian counter, carrying upwards and wrapping silently.
void Increment(std::span<std::byte> nonce);

// One direction's sealing state.
class Writer {
 public:
  // `dst` outlives the writer. `maxPayload` is the largest payload of one chunk.
  Writer(constant::Stream& dst, crypto::AeadPtr aead, std::size_t maxPayload = kPayloadSizeMask);

  // Cuts `b` into chunks (length block and payload block each) and writes as many as fit the
  // pool's largest block with one write; an empty `b` writes one length block of 0 alone.
  // `prefix` (a salt: a few bytes) goes in front of the first write.
  // The count is the bytes of `b` covered by the chunks attempted.
  Task<Result<std::size_t>> Write(std::span<const std::byte> b,
                                  std::span<const std::byte> prefix = {});
  // Seals buf[0, n) in place with the next nonce; returns n + tag.
  std::size_t SealNext(std::span<std::byte> buf, std::size_t n);
  // Encodes one chunk of `payload` (at most the cap) into `out`: 2 + tag + len + tag bytes.
  std::size_t EncodeChunk(std::span<std::byte> out, std::span<const std::byte> payload);
  std::size_t Overhead() const { return aead_->Overhead(); }
  std::size_t MaxPayload() const { return maxPayload_; }
  constant::Stream& Dst() { return dst_; }

 private:
  constant::Stream& dst_;
  crypto::AeadPtr aead_;
  std::array<std::byte, 32> nonce_{};
  std::size_t maxPayload_;
};

// One direction's opening state. Reads go through a buffer that takes what the source holds; a
// read hands out every whole chunk in it that fits the caller's buffer, so a burst of chunks
// costs one read below. A read that fails part-way (a read deadline) loses nothing: the bytes
// stay buffered and the next read goes on from there.
class Reader {
 public:
  // `lengthMask` is applied to each length read (0x3FFF for SIP004; 0xFFFF for 2022).
  Reader(constant::Stream& src, crypto::AeadPtr aead, std::size_t lengthMask = kPayloadSizeMask);

  // At least one byte; ErrEOF() at a chunk boundary, ErrZeroChunk() for a chunk of length 0
  // (once: the read after it goes on with the next chunk). A chunk that fails to open, or a
  // zero chunk, is reported by the read after the one that hands out the chunks before it.
  Task<Result<std::size_t>> Read(std::span<std::byte> b);
  // Reads n + tag bytes and opens them with the next nonce into the front of `buf` (a header).
  Task<Result<void>> ReadSealed(std::span<std::byte> buf, std::size_t n);
  // The next chunk has this payload length and no length block (a 2022 response's first one).
  void SetNextLength(std::size_t n) { nextLength_ = n; }
  // Plaintext to hand out before any further chunk (a header's trailing payload).
  void SetLeftover(pool::Bytes buf, std::size_t off, std::size_t end);
  std::size_t Overhead() const { return aead_->Overhead(); }

 private:
  // Hands out the opened payload and opens every whole chunk buffered, as far as `b` goes.
  std::size_t Drain(std::span<std::byte> b);
  void ReleaseIfDrained() {
    if (payLen_ == 0) in_.ReleaseIfEmpty();
  }
  // Opens buf[0, n + tag) in place with the next nonce.
  Result<void> OpenNext(std::span<std::byte> buf, std::size_t n);

  constant::Stream& src_;
  crypto::AeadPtr aead_;
  std::array<std::byte, 32> nonce_{};
  std::size_t lengthMask_;
  std::size_t nextLength_ = 0;
  // The chunks as read. The chunk whose length is known has pending_ payload bytes; a payload
  // opened in place that did not fit the caller's buffer is [pay_, pay_ + payLen_) until
  // handed out.
  net::ChunkBuffer in_;
  std::size_t pending_ = 0;
  std::byte* pay_ = nullptr;
  std::size_t payLen_ = 0;
  std::optional<Error> err_;
  pool::Bytes left_;
  std::size_t leftOff_ = 0, leftEnd_ = 0;
};

// A stream whose both directions are AEAD Shadowsocks; reader and writer are made on first use.
class Conn final : public net::StreamWrapper {
 public:
  Conn(constant::StreamPtr up, CipherPtr cipher);
  ~Conn() override;

  // Stream
  Task<Result<std::size_t>> Read(std::span<std::byte> buf) override;
  // An empty write sends a zero-length chunk (a peer's end-of-stream signal).
  Task<Result<std::size_t>> Write(std::span<const std::byte> data) override;
  int NativeHandle() override { return -1; }

 private:
  Task<Result<void>> InitWriter();
  Task<Result<void>> InitReader();

  CipherPtr cipher_;
  std::unique_ptr<Writer> w_;
  std::unique_ptr<Reader> r_;
};

// The stream over `up` with `cipher`.
constant::StreamPtr NewConn(constant::StreamPtr up, CipherPtr cipher);

}  // namespace veyra::transport::shadowsocks::shadowaead
