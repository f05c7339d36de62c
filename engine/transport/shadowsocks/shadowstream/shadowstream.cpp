/*
 * Encrypts streams and datagrams with unkeyed-checksum-free XOR ciphers: nothing here detects
 * altered bytes. The factory functions fix a key and an IV length in one immutable cipher object,
 * which then makes a fresh key stream from each IV it is given. A connection holds one key stream
 * per direction, created on first use and advanced by each byte, so bytes must be handled in wire
 * order. Packets keep no such state: packing draws a new IV and unpacking reads it from the front.
 */
#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"

#include <openssl/rand.h>

#include <cstring>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/kdf.h"
#include "engine/common/pool/allocator.h"
#include "engine/transport/socks5/addr.h"

namespace veyra::transport::shadowsocks::shadowstream {

namespace {

// Chacha covers three ciphers that differ here only in IV length: 8, 12 or 24 bytes.
enum class Kind { CTR, CFB, Chacha, RC4MD5 };

class StreamCipher final : public Cipher {
 public:
  StreamCipher(Kind k, std::span<const std::byte> key, std::size_t ivSize)
      : kind_(k), key_(key.begin(), key.end()), ivSize_(ivSize) {}
  std::size_t IVSize() const override { return ivSize_; }
  crypto::XorStreamPtr Encrypter(std::span<const std::byte> iv) const override {
    return Make(iv, true);
  }
  crypto::XorStreamPtr Decrypter(std::span<const std::byte> iv) const override {
    return Make(iv, false);
  }

 private:
  crypto::XorStreamPtr Make(std::span<const std::byte> iv, bool enc) const {
    switch (kind_) {
      case Kind::CTR:
        // The result is unwrapped without a check, which relies on the factory having admitted
        // only 16, 24 or 32 byte keys and on the IV being IVSize() long.
        return std::move(*crypto::NewAESCTR(key_, iv));
      case Kind::CFB:
        // CFB feeds ciphertext back into its key stream. That is the output when encrypting but
        // the input when decrypting, so this is the one mode that needs to know the direction.
        return std::move(*crypto::NewAESCFB(key_, iv, enc));
      case Kind::Chacha:
        // The fixed-extent span takes 32 bytes from the key without looking at its size, so each
        // factory using this kind must reject other lengths first.
        return crypto::NewChaCha20(std::span<const std::byte, 32>(key_.data(), 32), iv);
      case Kind::RC4MD5: {
        // RC4 has no IV input of its own, so the IV is mixed into the key, giving each IV its own
        // key stream.
        auto k = crypto::MD5(key_, iv);
        return crypto::NewRC4(k);
      }
    }
    return nullptr;
  }
  Kind kind_;
  std::vector<std::byte> key_;
  std::size_t ivSize_;
};

Result<CipherPtr> Make(Kind k, std::span<const std::byte> key, std::size_t iv) {
  return CipherPtr(std::make_shared<StreamCipher>(k, key, iv));
}

Result<void> RandomBytes(std::span<std::byte> b) {
  // RAND_bytes returns 1 on success only. The length is narrowed to int, which is ample for the
  // IV-sized buffers passed here.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), int(b.size())) != 1)
    return Unexpected(Error::New("crypto/rand: failed to read random data"));
  return {};
}

}  // namespace

Result<CipherPtr> AESCTR(std::span<const std::byte> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Unexpected(crypto::AESKeySizeError(key.size()));
  return Make(Kind::CTR, key, 16);
}
Result<CipherPtr> AESCFB(std::span<const std::byte> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32)
    return Unexpected(crypto::AESKeySizeError(key.size()));
  return Make(Kind::CFB, key, 16);
}
Result<CipherPtr> Chacha20IETF(std::span<const std::byte> key) {
  if (key.size() != 32) return Unexpected(crypto::KeySizeError(32));
  // The 12-byte IV is what separates this from the other two ChaCha factories, which build the
  // same kind.
  return Make(Kind::Chacha, key, 12);
}
Result<CipherPtr> Xchacha20(std::span<const std::byte> key) {
  if (key.size() != 32) return Unexpected(crypto::KeySizeError(32));
  return Make(Kind::Chacha, key, 24);
}
Result<CipherPtr> ChaCha20(std::span<const std::byte> key) {
  // The registry checks the length; a wrong one here would read outside the key.
  if (key.size() != 32) return Unexpected(crypto::KeySizeError(32));
  return Make(Kind::Chacha, key, 8);
}
// Any key length is accepted, because the key is hashed with the IV before RC4 sees it.
Result<CipherPtr> RC4MD5(std::span<const std::byte> key) { return Make(Kind::RC4MD5, key, 16); }

const Error& ErrShortPacket() {
  static const Error e = Error::New("short packet");
  return e;
}

Conn::Conn(constant::StreamPtr up, CipherPtr cipher)
    : net::StreamWrapper(std::move(up)), cipher_(std::move(cipher)) {}

Result<std::span<const std::byte>> Conn::ObtainWriteIV() {
  // The IV is kept in the connection, so a caller that asks for it early sees the same bytes the
  // first write sends. The returned span points into that stored copy and lasts as long as the
  // connection.
  if (!writeIV_) {
    std::vector<std::byte> iv(cipher_->IVSize());
    if (auto r = RandomBytes(iv); !r) return Unexpected(r.error());
    writeIV_ = std::move(iv);
  }
  return std::span<const std::byte>(*writeIV_);
}

Task<Result<std::span<const std::byte>>> Conn::ObtainReadIV() {
  if (!readIV_) {
    std::vector<std::byte> iv(cipher_->IVSize());
    if (auto r = co_await socks5::ReadFull(*up_, iv); !r) co_return Unexpected(r.error());
    // Stored only after the whole IV has arrived, so a failed read never leaves a partial one to
    // build a decrypter from.
    readIV_ = std::move(iv);
  }
  co_return std::span<const std::byte>(*readIV_);
}

Task<Result<std::size_t>> Conn::Read(std::span<std::byte> buf) {
  // The decrypter is made on the first read. If ObtainReadIV ran earlier, its stored IV is used
  // and no further bytes are taken from the stream for it.
  if (!dec_) {
    auto iv = co_await ObtainReadIV();
    if (!iv) co_return Unexpected(iv.error());
    dec_ = cipher_->Decrypter(*iv);
  }
  auto n = co_await up_->Read(buf);
  if (!n) co_return Unexpected(n.error());
  // Only the bytes that arrived are decrypted. The key stream moves on by exactly that count, so
  // the sizes of the reads need not match those of the peer's writes.
  dec_->XorKeyStream(buf.first(*n));
  co_return *n;
}

// Pieces are built in the shared work buffer and encrypted in place, so one write must finish
// before another starts. With a 16-byte IV, a 4-byte prefix and 5000 bytes of data, the pieces
// hold 2028, 2048 and 924 data bytes.
Task<Result<std::size_t>> Conn::WriteWithPrefix(std::span<const std::byte> prefix,
                                                std::span<const std::byte> data) {
  if (!enc_) {
    auto iv = ObtainWriteIV();
    if (!iv) co_return Unexpected(iv.error());
    enc_ = cipher_->Encrypter(*iv);
  }
  // The first piece carries the IV (when still unsent) and the prefix, so a request header
  // leaves in one write; then pieces of the work buffer's size.
  std::size_t off = 0;
  if (!ivSent_) {
    // The IV goes out in clear, and encryption below starts at `off`. writeIV_ is set by now
    // because the encrypter can only be made from it.
    std::memcpy(wbuf_.data(), writeIV_->data(), writeIV_->size());
    off = writeIV_->size();
  }
  std::size_t done = 0;
  bool first = true;
  // The first pass runs even without data, so a lone prefix or an unsent IV still goes out.
  while (first || done < data.size()) {
    if (first && prefix.size() > kWorkSize - off) {
      // A prefix this long goes out on its own.
      pool::Bytes big = pool::Get(std::int64_t(off + prefix.size()));
      std::memcpy(big.data(), wbuf_.data(), off);
      std::memcpy(big.data() + off, prefix.data(), prefix.size());
      // The IV in front is skipped, since the peer needs it in clear to start its key stream.
      enc_->XorKeyStream(std::span(big.data() + off, prefix.size()));
      if (auto r = co_await up_->Write(big.Span()); !r) co_return Unexpected(r.error());
      ivSent_ = true;
      off = 0;
      first = false;
      continue;
    }
    std::size_t p = first ? prefix.size() : 0;
    if (p) std::memcpy(wbuf_.data() + off, prefix.data(), p);
    std::size_t n = std::min(kWorkSize - off - p, data.size() - done);
    if (n) std::memcpy(wbuf_.data() + off + p, data.data() + done, n);
    enc_->XorKeyStream(std::span(wbuf_.data() + off, p + n));
    // With the IV already sent and both inputs empty there is nothing to put on the wire, so the
    // write is skipped.
    if (off + p + n > 0)
      if (auto r = co_await up_->Write(std::span(wbuf_.data(), off + p + n)); !r)
        co_return Unexpected(r.error());
    ivSent_ = true;
    off = 0;
    done += n;
    first = false;
  }
  // Counts only the caller's data; IV and prefix bytes are left out.
  co_return data.size();
}

Task<Result<std::size_t>> Conn::Write(std::span<const std::byte> data) {
  if (!ivSent_ || !enc_) {
    // The IV goes on its own before the first data.
    auto iv = ObtainWriteIV();
    if (!iv) co_return Unexpected(iv.error());
    if (!enc_) enc_ = cipher_->Encrypter(*iv);
    // Once this succeeds, WriteWithPrefix finds the IV sent and the encrypter ready, so its first
    // piece starts with data.
    if (auto r = co_await up_->Write(*iv); !r) co_return Unexpected(r.error());
    ivSent_ = true;
  }
  co_return co_await WriteWithPrefix({}, data);
}

constant::StreamPtr NewConn(constant::StreamPtr up, CipherPtr cipher) {
  return std::make_unique<Conn>(std::move(up), std::move(cipher));
}

Result<std::span<std::byte>> Pack(std::span<std::byte> dst, std::span<const std::byte> plaintext,
                                  const Cipher& c) {
  const std::size_t ivSize = c.IVSize();
  if (dst.size() < plaintext.size() + ivSize) return Unexpected(veyra::ErrShortBuffer());
  // The IV is written before the plaintext is moved, so a plaintext lying inside `dst` must not
  // overlap its first ivSize bytes.
  if (auto r = RandomBytes(dst.first(ivSize)); !r) return Unexpected(r.error());
  auto body = dst.subspan(ivSize, plaintext.size());
  // A plaintext already at dst + ivSize is encrypted in place; elsewhere memmove copes with
  // overlap.
  if (!plaintext.empty() && body.data() != plaintext.data())
    std::memmove(body.data(), plaintext.data(), plaintext.size());
  c.Encrypter(dst.first(ivSize))->XorKeyStream(body);
  return dst.first(ivSize + plaintext.size());
}

Result<std::span<std::byte>> Unpack(std::span<std::byte> dst, std::span<const std::byte> pkt,
                                    const Cipher& c) {
  const std::size_t ivSize = c.IVSize();
  if (pkt.size() < ivSize) return Unexpected(ErrShortPacket());
  if (dst.size() < pkt.size() - ivSize) return Unexpected(veyra::ErrShortBuffer());
  // The IV is copied out first because `dst` may be the packet's own buffer, where moving the body
  // forward overwrites it. The 32 bytes hold the longest IV used here, 24.
  std::array<std::byte, 32> iv{};
  std::memcpy(iv.data(), pkt.data(), ivSize);
  auto body = pkt.subspan(ivSize);
  if (!body.empty() && dst.data() != body.data())
    std::memmove(dst.data(), body.data(), body.size());
  auto out = dst.first(body.size());
  c.Decrypter(std::span(iv).first(ivSize))->XorKeyStream(out);
  return out;
}

constant::PacketConnPtr NewPacketConn(constant::PacketConnPtr up, CipherPtr cipher) {
  return std::make_unique<PacketConn>(std::move(up), std::move(cipher));
}

}  // namespace veyra::transport::shadowsocks::shadowstream
