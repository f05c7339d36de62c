/*
 * Carries a byte stream as sealed chunks, with separate state for each direction. Conn sends a
 * random salt before its first write and reads the peer's salt before its first read, and builds
 * the Writer and Reader from them. The Writer gathers sealed chunks in a pooled block and the
 * Reader opens them from a buffer. Both advance their nonce with each seal or open, so chunks must
 * be opened in exactly the order they were sealed.
 */
#include "engine/transport/shadowsocks/shadowaead/stream.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "engine/transport/socks5/addr.h"

namespace veyra::transport::shadowsocks::shadowaead {

void Increment(std::span<std::byte> nonce) {
  for (auto& b : nonce) {
    // A byte that wraps to zero carries into the next one: FF 00 becomes 00 01, while 05 00
    // becomes 06 00 and stops at once.
    b = std::byte(std::uint8_t(b) + 1);
    if (b != std::byte{0}) return;
  }
}

Writer::Writer(constant::Stream& dst, crypto::AeadPtr aead, std::size_t maxPayload)
    : dst_(dst), aead_(std::move(aead)), maxPayload_(maxPayload) {}

std::size_t Writer::SealNext(std::span<std::byte> buf, std::size_t n) {
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  std::size_t out = aead_->Seal(nonce, buf, n);
  Increment(nonce);
  return out;
}

// Takes two nonces, one for the length and one for the payload, or a single one when the payload
// is empty. With a 16-byte tag, 33 bytes of payload give 00 21 sealed to 18 bytes, then 49 more,
// 67 in all. A payload already in `out` must start at or behind the end of the length block, which
// is written first.
std::size_t Writer::EncodeChunk(std::span<std::byte> out, std::span<const std::byte> payload) {
  out[0] = std::byte(payload.size() >> 8);
  out[1] = std::byte(payload.size());
  std::size_t n = SealNext(out, 2);
  if (payload.empty()) return n;
  if (out.data() + n != payload.data()) std::memmove(out.data() + n, payload.data(), payload.size());
  return n + SealNext(out.subspan(n), payload.size());
}

Task<Result<std::size_t>> Writer::Write(std::span<const std::byte> b,
                                        std::span<const std::byte> prefix) {
  const std::size_t frame = 2 + 2 * aead_->Overhead();  // a chunk's bytes beside its payload
  // Chunks stay inside the pool's largest block (the 2022 cap of 0xFFFF would not); as many as
  // fit go out with one write, and small writes take a small block.
  const std::size_t cap = std::min(maxPayload_, pool::Allocator::kMaxSize - prefix.size() - frame);
  // Rounds up: 16384 bytes with a cap of 16383 make 2 chunks. An empty write still counts as one.
  const std::size_t chunks = b.empty() ? 1 : (b.size() + cap - 1) / cap;
  pool::Bytes buf = pool::Get(
      std::int64_t(std::min(prefix.size() + b.size() + chunks * frame, pool::Allocator::kMaxSize)));
  if (!prefix.empty()) std::memcpy(buf.data(), prefix.data(), prefix.size());
  std::size_t done = 0, off = prefix.size();
  bool first = true;
  while (first || done < b.size()) {
    auto piece = b.subspan(done, std::min(cap, b.size() - done));
    // The next chunk would not fit, so the sealed ones go out and the block is filled again from
    // its start; the prefix is therefore sent only once.
    if (off + piece.size() + frame > buf.capacity()) {
      if (auto r = co_await dst_.Write(std::span(buf.data(), off)); !r)
        co_return Unexpected(r.error());
      off = 0;
    }
    off += EncodeChunk(std::span(buf.data() + off, buf.capacity() - off), piece);
    first = false;
    done += piece.size();
  }
  if (auto r = co_await dst_.Write(std::span(buf.data(), off)); !r) co_return Unexpected(r.error());
  co_return done;
}

Reader::Reader(constant::Stream& src, crypto::AeadPtr aead, std::size_t lengthMask)
    : src_(src), aead_(std::move(aead)), lengthMask_(lengthMask) {}

// Replaces any earlier leftover and takes over the buffer; Read hands out [off, end) before it
// touches a chunk.
void Reader::SetLeftover(pool::Bytes buf, std::size_t off, std::size_t end) {
  left_ = std::move(buf);
  leftOff_ = off;
  leftEnd_ = end;
}

Result<void> Reader::OpenNext(std::span<std::byte> buf, std::size_t n) {
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  auto opened = aead_->Open(nonce, buf.first(n + aead_->Overhead()));
  // The nonce moves on whether or not the open succeeded.
  Increment(nonce);
  if (!opened) return Unexpected(opened.error());
  return {};
}

// `buf` needs room for the tag as well as the n bytes. Pending chunk state is not consulted here,
// so call this only at a chunk boundary.
Task<Result<void>> Reader::ReadSealed(std::span<std::byte> buf, std::size_t n) {
  const std::size_t size = n + aead_->Overhead();
  if (auto r = co_await in_.Need(src_, size, false); !r) co_return Unexpected(r.error());
  std::memcpy(buf.data(), in_.Unread().data(), size);
  in_.Take(size);
  ReleaseIfDrained();
  co_return OpenNext(buf, n);
}

// Works through buffered bytes without waiting, and stops when `b` is full, a whole block is
// missing or an error is stored. The position lives in members, so a later call resumes where this
// one stopped.
std::size_t Reader::Drain(std::span<std::byte> b) {
  const std::size_t tag = aead_->Overhead();
  std::size_t out = 0;
  for (;;) {
    if (payLen_ > 0) {
      const std::size_t n = std::min(b.size() - out, payLen_);
      std::memcpy(b.data() + out, pay_, n);
      out += n;
      pay_ += n;
      payLen_ -= n;
      if (payLen_ > 0) return out;
    }
    if (out == b.size() || err_) return out;
    if (pending_ == 0) {
      if (nextLength_ != 0) {
        pending_ = nextLength_;
        nextLength_ = 0;
      } else {
        const std::size_t size = 2 + tag;
        if (in_.Size() < size) return out;
        auto block = in_.Unread().first(size);
        in_.Take(size);
        if (auto r = OpenNext(block, 2); !r) {
          err_ = r.error();
          return out;
        }
        // Big-endian, unlike the nonce: 01 2C gives 300. The mask drops high bits that the peer
        // may have set.
        const std::size_t n = ((std::size_t(block[0]) << 8) | std::size_t(block[1])) & lengthMask_;
        if (n == 0) {
          // Kept in err_ and not returned, since `b` may already hold bytes from earlier chunks;
          // Read reports it once a call yields nothing.
          err_ = ErrZeroChunk();
          return out;
        }
        pending_ = n;
      }
    }
    const std::size_t n = pending_;
    // pending_ stays set here, so the next call waits for the payload and does not open a second
    // length block.
    if (in_.Size() < n + tag) return out;
    auto chunk = in_.Unread().first(n + tag);
    in_.Take(n + tag);
    pending_ = 0;
    if (b.size() - out >= n) {
      // Opened in the caller's buffer: the one copy goes before the open.
      std::memcpy(b.data() + out, chunk.data(), n);
      auto nonce = std::span(nonce_).first(aead_->NonceSize());
      // The tag is read from the source buffer, so `b` needs room for the payload alone. On
      // failure `out` is not advanced, and the bytes just copied are not counted.
      auto opened = aead_->OpenDetached(nonce, b.subspan(out, n), chunk.subspan(n));
      Increment(nonce);
      if (!opened) {
        err_ = opened.error();
        return out;
      }
      out += n;
    } else {
      if (auto r = OpenNext(chunk, n); !r) {
        err_ = r.error();
        return out;
      }
      // Points into in_, which must be neither released nor refilled while payLen_ is above zero.
      // Read asks for more only after Drain returned 0, when no opened payload is left.
      pay_ = chunk.data();
      payLen_ = n;
    }
  }
}

Task<Result<std::size_t>> Reader::Read(std::span<std::byte> b) {
  if (leftOff_ < leftEnd_) {
    const std::size_t n = std::min(b.size(), leftEnd_ - leftOff_);
    std::memcpy(b.data(), left_.data() + leftOff_, n);
    leftOff_ += n;
    if (leftOff_ == leftEnd_) {
      leftOff_ = leftEnd_ = 0;
      left_ = pool::Bytes();  // back to the pool
    }
    co_return n;
  }
  if (b.empty()) co_return 0;
  for (;;) {
    const std::size_t n = Drain(b);
    if (n > 0) {
      ReleaseIfDrained();
      co_return n;
    }
    if (err_) {
      auto e = std::move(*err_);
      err_.reset();
      ReleaseIfDrained();
      co_return Unexpected(std::move(e));
    }
    // With 16-byte tags, a pending payload of 300 needs 316 bytes, and a length block needs 18.
    const std::size_t need = pending_ > 0 ? pending_ + aead_->Overhead()
                             : nextLength_ > 0 ? nextLength_ + aead_->Overhead()
                                               : 2 + aead_->Overhead();
    // Inside a chunk (its length known or announced) the source may not end.
    if (auto r = co_await in_.ReadMore(src_, need, pending_ > 0 || nextLength_ > 0); !r)
      co_return Unexpected(r.error());
  }
}

Conn::Conn(constant::StreamPtr up, CipherPtr cipher)
    : net::StreamWrapper(std::move(up)), cipher_(std::move(cipher)) {}

// Members are destroyed before the base class, so the Writer and Reader go before the stream they
// refer to.
Conn::~Conn() = default;

Task<Result<void>> Conn::InitWriter() {
  std::byte salt[64];
  auto s = std::span(salt, cipher_->SaltSize());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(s.size())) != 1)
    co_return Unexpected(Error::New("crypto/rand: failed to read random data"));
  auto aead = cipher_->Encrypter(s);
  if (!aead) co_return Unexpected(aead.error());
  if (auto r = co_await up_->Write(s); !r) co_return Unexpected(r.error());
  // Set only after the salt was written, so a failed attempt leaves w_ empty and the next Write
  // starts with a new salt.
  w_ = std::make_unique<Writer>(*up_, std::move(*aead));
  co_return Result<void>{};
}

Task<Result<void>> Conn::InitReader() {
  std::byte salt[64];
  auto s = std::span(salt, cipher_->SaltSize());
  // Takes the salt alone from up_, leaving the chunk bytes behind it for the Reader, which does
  // its own buffering.
  if (auto r = co_await socks5::ReadFull(*up_, s); !r) co_return Unexpected(r.error());
  auto aead = cipher_->Decrypter(s);
  if (!aead) co_return Unexpected(aead.error());
  r_ = std::make_unique<Reader>(*up_, std::move(*aead));
  co_return Result<void>{};
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> buf) {
  if (!r_)
    if (auto r = co_await InitReader(); !r) co_return Unexpected(r.error());
  co_return co_await r_->Read(buf);
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> data) {
  if (!w_)
    if (auto r = co_await InitWriter(); !r) co_return Unexpected(r.error());
  co_return co_await w_->Write(data);
}

constant::StreamPtr NewConn(constant::StreamPtr up, CipherPtr cipher) {
  return std::make_unique<Conn>(std::move(up), std::move(cipher));
}

}  // namespace veyra::transport::shadowsocks::shadowaead
