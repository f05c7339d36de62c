#include "engine/transport/shadowsocks/shadowaead/stream.h"

#include <openssl/rand.h>

#include <cstring>

#include "engine/transport/socks5/addr.h"

namespace veyra::transport::shadowsocks::shadowaead {

void Increment(std::span<std::byte> nonce) {
  for (auto& b : nonce) {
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
  const std::size_t tag = aead_->Overhead();
  // Chunks stay inside the pool's largest block (the 2022 cap of 0xFFFF would not), and small
  // writes take a small block.
  const std::size_t room = pool::Allocator::kMaxSize - prefix.size() - 2 - 2 * tag;
  const std::size_t cap = std::min(maxPayload_, room);
  pool::Bytes buf = pool::Get(std::int64_t(prefix.size() + 2 + tag + std::min(b.size(), cap) + tag));
  if (!prefix.empty()) std::memcpy(buf.data(), prefix.data(), prefix.size());
  std::size_t done = 0;
  bool first = true;
  while (first || done < b.size()) {
    std::size_t off = first ? prefix.size() : 0;
    auto piece = b.subspan(done, std::min(cap, b.size() - done));
    std::size_t n = off + EncodeChunk(std::span(buf.data() + off, buf.capacity() - off), piece);
    first = false;
    done += piece.size();
    auto r = co_await dst_.Write(std::span(buf.data(), n));
    if (!r) co_return Unexpected(r.error());
  }
  co_return done;
}

Reader::Reader(constant::Stream& src, crypto::AeadPtr aead, std::size_t lengthMask)
    : src_(src), aead_(std::move(aead)), lengthMask_(lengthMask) {}

void Reader::SetLeftover(pool::Bytes buf, std::size_t off, std::size_t end) {
  left_ = std::move(buf);
  leftOff_ = off;
  leftEnd_ = end;
}

Task<Result<void>> Reader::Fill(std::span<std::byte> buf, std::size_t need) {
  std::size_t have = std::min(stashLen_, need);
  if (have > 0) {
    std::memcpy(buf.data(), stash_.data(), have);
    std::memmove(stash_.data(), stash_.data() + have, stashLen_ - have);
    stashLen_ -= have;
  }
  // The stash is empty whenever the source is read, so whatever arrives beyond `need` (at most
  // one length block, which the stash holds) is kept for the next read.
  const std::size_t max = std::min(buf.size(), need + 2 + aead_->Overhead());
  while (have < need) {
    auto r = co_await src_.Read(buf.subspan(have, max - have));
    if (!r) {
      if (have > 0 && r.error().Is(veyra::ErrEOF())) co_return Unexpected(veyra::ErrUnexpectedEOF());
      co_return Unexpected(r.error());
    }
    have += *r;
  }
  if (have > need) {
    std::memcpy(stash_.data(), buf.data() + need, have - need);
    stashLen_ = have - need;
  }
  co_return Result<void>{};
}

Task<Result<void>> Reader::ReadSealed(std::span<std::byte> buf, std::size_t n) {
  const std::size_t tag = aead_->Overhead();
  auto sealed = buf.first(n + tag);
  if (auto r = co_await Fill(buf, n + tag); !r) co_return Unexpected(r.error());
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  auto opened = aead_->Open(nonce, sealed);
  // The nonce moves on whether or not the open succeeded.
  Increment(nonce);
  if (!opened) co_return Unexpected(opened.error());
  co_return Result<void>{};
}

Task<Result<std::size_t>> Reader::ReadLength() {
  std::size_t n = nextLength_;
  if (n != 0) {
    nextLength_ = 0;
    co_return n;
  }
  std::byte block[2 + 32];
  if (auto r = co_await ReadSealed(std::span(block, 2 + aead_->Overhead()), 2); !r)
    co_return Unexpected(r.error());
  n = ((std::size_t(block[0]) << 8) | std::size_t(block[1])) & lengthMask_;
  if (n == 0) co_return Unexpected(ErrZeroChunk());
  co_return n;
}

Task<Result<void>> Reader::ReadPayload(std::span<std::byte> buf, std::size_t n) {
  if (auto r = co_await ReadSealed(buf, n); !r) {
    // A stream that ends inside a chunk is cut, not finished.
    if (r.error().Is(veyra::ErrEOF())) co_return Unexpected(veyra::ErrUnexpectedEOF());
    co_return Unexpected(r.error());
  }
  co_return Result<void>{};
}

Task<Result<std::size_t>> Reader::Read(std::span<std::byte> b) {
  const std::size_t tag = aead_->Overhead();
  if (leftOff_ == leftEnd_) {
    // The length block goes into the frame, so an idle reader holds no chunk buffer.
    auto n = co_await ReadLength();
    if (!n) co_return Unexpected(n.error());
    if (b.size() >= *n + tag) {
      if (auto r = co_await ReadPayload(b, *n); !r) co_return Unexpected(r.error());
      co_return *n;
    }
    left_ = pool::Get(std::int64_t(*n + tag));
    if (auto r = co_await ReadPayload(left_.Span(), *n); !r) co_return Unexpected(r.error());
    leftOff_ = 0;
    leftEnd_ = *n;
  }
  std::size_t n = std::min(b.size(), leftEnd_ - leftOff_);
  std::memcpy(b.data(), left_.data() + leftOff_, n);
  leftOff_ += n;
  if (leftOff_ == leftEnd_) {
    leftOff_ = leftEnd_ = 0;
    left_ = pool::Bytes();  // back to the pool
  }
  co_return n;
}

Conn::Conn(constant::StreamPtr up, CipherPtr cipher)
    : net::StreamWrapper(std::move(up)), cipher_(std::move(cipher)) {}

Conn::~Conn() = default;

Task<Result<void>> Conn::InitWriter() {
  std::byte salt[64];
  auto s = std::span(salt, cipher_->SaltSize());
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(s.size())) != 1)
    co_return Unexpected(Error::New("crypto/rand: failed to read random data"));
  auto aead = cipher_->Encrypter(s);
  if (!aead) co_return Unexpected(aead.error());
  if (auto r = co_await up_->Write(s); !r) co_return Unexpected(r.error());
  w_ = std::make_unique<Writer>(*up_, std::move(*aead));
  co_return Result<void>{};
}

Task<Result<void>> Conn::InitReader() {
  std::byte salt[64];
  auto s = std::span(salt, cipher_->SaltSize());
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
