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
  const std::size_t frame = 2 + 2 * aead_->Overhead();  // a chunk's bytes beside its payload
  // Chunks stay inside the pool's largest block (the 2022 cap of 0xFFFF would not); as many as
  // fit go out with one write, and small writes take a small block.
  const std::size_t cap = std::min(maxPayload_, pool::Allocator::kMaxSize - prefix.size() - frame);
  const std::size_t chunks = b.empty() ? 1 : (b.size() + cap - 1) / cap;
  pool::Bytes buf = pool::Get(
      std::int64_t(std::min(prefix.size() + b.size() + chunks * frame, pool::Allocator::kMaxSize)));
  if (!prefix.empty()) std::memcpy(buf.data(), prefix.data(), prefix.size());
  std::size_t done = 0, off = prefix.size();
  bool first = true;
  while (first || done < b.size()) {
    auto piece = b.subspan(done, std::min(cap, b.size() - done));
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

void Reader::SetLeftover(pool::Bytes buf, std::size_t off, std::size_t end) {
  left_ = std::move(buf);
  leftOff_ = off;
  leftEnd_ = end;
}

Task<Result<void>> Reader::Fill(std::span<std::byte> buf, std::size_t need, std::size_t spare,
                                std::size_t& have) {
  const std::size_t take = std::min(stashLen_, need - have);
  if (take > 0) {
    std::memcpy(buf.data() + have, stash_.data(), take);
    std::memmove(stash_.data(), stash_.data() + take, stashLen_ - take);
    stashLen_ -= take;
    have += take;
  }
  // The stash is empty whenever the source is read, so whatever arrives beyond `need` (at most
  // `spare` bytes, which the stash holds) is kept for the next read.
  const std::size_t max = std::min(buf.size(), need + std::min(spare, stash_.size()));
  while (have < need) {
    auto r = co_await src_.Read(buf.subspan(have, max - have));
    if (!r) {
      if (have > 0 && r.error().Is(veyra::ErrEOF()))
        co_return Unexpected(veyra::ErrUnexpectedEOF());
      co_return Unexpected(r.error());
    }
    have += *r;
  }
  if (have > need) {
    std::memcpy(stash_.data(), buf.data() + need, have - need);
    stashLen_ = have - need;
    have = need;
  }
  co_return Result<void>{};
}

Result<void> Reader::OpenNext(std::span<std::byte> buf, std::size_t n) {
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  auto opened = aead_->Open(nonce, buf.first(n + aead_->Overhead()));
  // The nonce moves on whether or not the open succeeded.
  Increment(nonce);
  if (!opened) return Unexpected(opened.error());
  return {};
}

Task<Result<void>> Reader::ReadSealed(std::span<std::byte> buf, std::size_t n) {
  const std::size_t tag = aead_->Overhead();
  std::size_t have = 0;
  if (auto r = co_await Fill(buf, n + tag, 2 + tag, have); !r) co_return Unexpected(r.error());
  co_return OpenNext(buf, n);
}

Task<Result<std::size_t>> Reader::ReadLength() {
  std::size_t n = nextLength_;
  if (n != 0) {
    nextLength_ = 0;
    co_return n;
  }
  const std::size_t size = 2 + aead_->Overhead();
  auto block = std::span(lenBlock_).first(size);
  if (auto r = co_await Fill(block, size, 0, lenGot_); !r) co_return Unexpected(r.error());
  lenGot_ = 0;
  if (auto r = OpenNext(block, 2); !r) co_return Unexpected(r.error());
  n = ((std::size_t(block[0]) << 8) | std::size_t(block[1])) & lengthMask_;
  if (n == 0) co_return Unexpected(ErrZeroChunk());
  co_return n;
}

Task<Result<void>> Reader::ReadPayload(std::size_t n) {
  const std::size_t tag = aead_->Overhead();
  if (auto r = co_await Fill(part_.Span(), n + tag, 2 + tag, partGot_); !r) {
    // A stream that ends inside a chunk is cut, not finished.
    if (r.error().Is(veyra::ErrEOF())) co_return Unexpected(veyra::ErrUnexpectedEOF());
    co_return Unexpected(r.error());
  }
  co_return OpenNext(part_.Span(), n);
}

Task<Result<void>> Reader::ReadPayloadInto(std::span<std::byte> b, std::size_t n) {
  const std::size_t tag = aead_->Overhead();
  std::byte tagBuf[32];
  auto t = std::span(tagBuf, tag);
  std::size_t got = 0, tagGot = 0;
  auto r = co_await Fill(b, n, tag + 2 + tag, got);
  if (r) r = co_await Fill(t, tag, 0, tagGot);
  if (!r) {
    // The next read goes on in a chunk buffer (the caller's next buffer may be another).
    if (got > 0) {
      part_ = pool::Get(std::int64_t(n + tag));
      std::memcpy(part_.data(), b.data(), got);
      std::memcpy(part_.data() + n, tagBuf, tagGot);
      partGot_ = got + tagGot;
    }
    if (r.error().Is(veyra::ErrEOF())) co_return Unexpected(veyra::ErrUnexpectedEOF());
    co_return Unexpected(r.error());
  }
  auto nonce = std::span(nonce_).first(aead_->NonceSize());
  auto opened = aead_->OpenDetached(nonce, b.first(n), t);
  Increment(nonce);
  if (!opened) co_return Unexpected(opened.error());
  co_return Result<void>{};
}

Task<Result<std::size_t>> Reader::Read(std::span<std::byte> b) {
  const std::size_t tag = aead_->Overhead();
  if (leftOff_ == leftEnd_) {
    // The length block goes into the frame, so an idle reader holds no chunk buffer.
    if (pending_ == 0) {
      auto n = co_await ReadLength();
      if (!n) co_return Unexpected(n.error());
      pending_ = *n;
    }
    const std::size_t n = pending_;
    if (part_.empty() && b.size() >= n) {
      // The payload straight into `b`, its tag apart: no copy even when the tag does not fit.
      if (auto r = co_await ReadPayloadInto(b, n); !r) co_return Unexpected(r.error());
      pending_ = 0;
      co_return n;
    }
    if (part_.empty()) {
      part_ = pool::Get(std::int64_t(n + tag));
      partGot_ = 0;
    }
    if (auto r = co_await ReadPayload(n); !r) co_return Unexpected(r.error());
    pending_ = 0;
    left_ = std::move(part_);
    leftOff_ = 0;
    leftEnd_ = n;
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
