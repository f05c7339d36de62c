// The chunked stream of AEAD Shadowsocks: per direction a salt, then chunks of a sealed 2-byte
// length and the sealed payload, each seal taking the next little-endian nonce. The Writer and
// Reader are the chunk codec the method suite shares (the 2022 form only raises the payload cap
// and adds fixed-size header chunks).
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "engine/common/crypto/aead.h"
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

// One direction's opening state, with the rest of a chunk that did not fit the caller's buffer.
// A read that fails part-way through a chunk (a read deadline) loses nothing: the reader keeps
// the length block and payload bytes that arrived, and the next read goes on from there.
class Reader {
 public:
  // `lengthMask` is applied to each length read (0x3FFF for SIP004; 0xFFFF for 2022).
  Reader(constant::Stream& src, crypto::AeadPtr aead, std::size_t lengthMask = kPayloadSizeMask);

  // At least one byte; ErrEOF() at a chunk boundary, ErrZeroChunk() for a chunk of length 0.
  // A chunk that fits `b` is opened there directly, else in a pooled buffer kept as leftover.
  Task<Result<std::size_t>> Read(std::span<std::byte> b);
  // Reads n + tag bytes and opens them with the next nonce into the front of `buf` (a header:
  // not resumed after a failed read).
  Task<Result<void>> ReadSealed(std::span<std::byte> buf, std::size_t n);
  // The next chunk has this payload length and no length block (a 2022 response's first one).
  void SetNextLength(std::size_t n) { nextLength_ = n; }
  // Plaintext to hand out before any further chunk (a header's trailing payload).
  void SetLeftover(pool::Bytes buf, std::size_t off, std::size_t end);
  std::size_t Overhead() const { return aead_->Overhead(); }

 private:
  // The next chunk's payload length (from its length block, or as announced).
  Task<Result<std::size_t>> ReadLength();
  // The pending chunk's n payload bytes and tag into part_, opened.
  Task<Result<void>> ReadPayload(std::size_t n);

  // `buf` up to `need` bytes from `have` on, the stash first; room in `buf` beyond `need` lets
  // one read also bring the next length block. `have` counts what arrived, also on failure.
  Task<Result<void>> Fill(std::span<std::byte> buf, std::size_t need, std::size_t spare,
                          std::size_t& have);
  // n payload bytes into `b` and the tag into the frame, opened; what arrived of a read that
  // failed moves to part_.
  Task<Result<void>> ReadPayloadInto(std::span<std::byte> b, std::size_t n);
  // Opens buf[0, n + tag) in place with the next nonce.
  Result<void> OpenNext(std::span<std::byte> buf, std::size_t n);

  constant::Stream& src_;
  crypto::AeadPtr aead_;
  std::array<std::byte, 32> nonce_{};
  std::size_t lengthMask_;
  // Holds a tag and a length block that arrived early.
  std::array<std::byte, 16 + 2 + 16> stash_{};
  std::size_t stashLen_ = 0;
  std::size_t nextLength_ = 0;
  // The chunk being read: its length block, then (its length known: pending_) its payload and
  // tag in part_ once a read has been cut inside it or it does not fit the caller's buffer.
  std::array<std::byte, 2 + 32> lenBlock_{};
  std::size_t lenGot_ = 0;
  std::size_t pending_ = 0;
  pool::Bytes part_;
  std::size_t partGot_ = 0;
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
