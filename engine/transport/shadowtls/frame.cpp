/*
 * Builds, splits and verifies TLS-shaped records whose bodies start with a short HMAC tag. The
 * HMAC is a running one: each side feeds it the same bytes in the same order, so a tag vouches for
 * the earlier input as well as its own frame. Verification works on a copy and commits it only on
 * success. Records are cut by their 5-byte header, either from a buffer that is fed or straight
 * from a stream.
 */
#include "engine/transport/shadowtls/frame.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <cstring>

#include "engine/common/errors/gofmt.h"

namespace veyra::transport::shadowtls {

namespace {

EVP_MAC* HmacAlgorithm() {
  // Fetched once and kept for the life of the process, so making an Hmac does not repeat the
  // lookup.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

Hmac::Hmac(std::string_view key) : ctx_(EVP_MAC_CTX_new(HmacAlgorithm())) {
  // A writable array because the OpenSSL parameter takes a non-const char pointer; the length 0
  // below makes it use the string's own length.
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params);
}
// Duplicates the absorbed state too, so the copy goes on from the same point independently.
Hmac::Hmac(const Hmac& o) : ctx_(EVP_MAC_CTX_dup(o.ctx_)) {}
Hmac& Hmac::operator=(const Hmac& o) {
  // Without this check, self-assignment would free the context before duplicating it.
  if (this != &o) {
    EVP_MAC_CTX_free(ctx_);
    ctx_ = EVP_MAC_CTX_dup(o.ctx_);
  }
  return *this;
}
Hmac::Hmac(Hmac&& o) noexcept : ctx_(std::exchange(o.ctx_, nullptr)) {}
Hmac& Hmac::operator=(Hmac&& o) noexcept {
  // The source receives the old context and frees it in its own destructor.
  std::swap(ctx_, o.ctx_);
  return *this;
}
Hmac::~Hmac() { EVP_MAC_CTX_free(ctx_); }

void Hmac::Update(ByteView data) { EVP_MAC_update(ctx_, data.data(), data.size()); }

std::array<std::uint8_t, 20> Hmac::Digest() const {
  std::array<std::uint8_t, 20> out{};
  // Finalising ends a context, so it is done on a duplicate and ctx_ can go on absorbing.
  EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx_);
  std::size_t n = 0;
  EVP_MAC_final(c, out.data(), &n, out.size());
  EVP_MAC_CTX_free(c);
  return out;
}

std::array<std::uint8_t, 32> XorKey(std::string_view password, ByteView serverRandom) {
  std::array<std::uint8_t, 32> k{};
  SHA256_CTX c;
  SHA256_Init(&c);
  SHA256_Update(&c, password.data(), password.size());
  SHA256_Update(&c, serverRandom.data(), serverRandom.size());
  SHA256_Final(k.data(), &c);
  return k;
}

void XorWith(std::span<std::uint8_t> body, const std::array<std::uint8_t, 32>& key) {
  for (std::size_t i = 0; i < body.size(); ++i) body[i] ^= key[i % key.size()];
}

Result<std::optional<RecordReader::Record>> RecordReader::Next() {
  // The previous record is dropped only now, which keeps its body and Raw() usable until this
  // call.
  start_ += rawLen_;
  rawLen_ = 0;
  // Consumed bytes are erased only once more than 64 KiB have gathered, so the remainder is not
  // shifted for each record.
  if (start_ > 65536) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  std::size_t have = buf_.size() - start_;
  if (have < kHeaderLen) return std::optional<Record>();
  const std::uint8_t* h = buf_.data() + start_;
  // Big-endian length: bytes 0x01 0x02 give 258.
  std::size_t len = (std::size_t(h[3]) << 8) | h[4];
  if (len > kMaxRecordBody) return Unexpected(Errorf("shadowtls: record of %d bytes", int(len)));
  // Nothing is consumed, so the same header is parsed again after more bytes are fed.
  if (have < kHeaderLen + len) return std::optional<Record>();
  rawLen_ = kHeaderLen + len;
  return std::optional<Record>(
      Record{h[0], std::span(buf_.data() + start_ + kHeaderLen, len)});
}

namespace {

constant::Task<Result<void>> ReadFull(constant::Stream& s, std::span<std::uint8_t> out) {
  while (!out.empty()) {
    // Asks for no more than what is still wanted, so bytes of the next record stay in the stream.
    auto n = co_await s.Read(std::as_writable_bytes(out));
    if (!n) co_return Unexpected(n.error());
    out = out.subspan(*n);
  }
  co_return Result<void>{};
}

}  // namespace

constant::Task<Result<Bytes>> ReadRecord(constant::Stream& s) {
  Bytes rec(kHeaderLen);
  if (auto r = co_await ReadFull(s, rec); !r) co_return Unexpected(r.error());
  std::size_t len = (std::size_t(rec[3]) << 8) | rec[4];
  if (len > kMaxRecordBody)
    co_return Unexpected(Errorf("shadowtls: record of %d bytes", int(len)));
  rec.resize(kHeaderLen + len);
  if (auto r = co_await ReadFull(s, std::span(rec).subspan(kHeaderLen)); !r)
    co_return Unexpected(r.error());
  co_return rec;
}

// The tag covers the data and all that `mac` absorbed before, so frames must be sent in the order
// they are sealed. Ten data bytes give a length of 14, written as 0x00 0x0E. The caller keeps data
// within kMaxFrameData.
Bytes SealFrame(Hmac& mac, ByteView data) {
  mac.Update(data);
  auto d = mac.Digest();
  mac.Update(ByteView(d.data(), kTagV3));
  std::size_t len = kTagV3 + data.size();
  Bytes out{kApplicationData, 0x03, 0x03, std::uint8_t(len >> 8), std::uint8_t(len)};
  out.insert(out.end(), d.begin(), d.begin() + kTagV3);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

bool OpenFrame(Hmac& mac, ByteView body) {
  if (body.size() < kTagV3) return false;
  // Works on a copy, so a bad frame leaves the caller's chain where it was and another check can
  // still be tried.
  Hmac trial = mac;
  trial.Update(body.subspan(kTagV3));
  // The digest is taken before the tag is absorbed, mirroring SealFrame; the other order would
  // give a different value.
  auto d = trial.Digest();
  if (CRYPTO_memcmp(d.data(), body.data(), kTagV3) != 0) return false;
  trial.Update(body.first(kTagV3));
  mac = std::move(trial);
  return true;
}

bool OpenHandshake(Hmac& mac, ByteView body) {
  if (body.size() < kTagV3) return false;
  Hmac trial = mac;
  trial.Update(body.subspan(kTagV3));
  auto d = trial.Digest();
  if (CRYPTO_memcmp(d.data(), body.data(), kTagV3) != 0) return false;
  // Commits the data but not the tag, which is the one difference from OpenFrame. The two chains
  // would diverge if the functions were swapped.
  mac = std::move(trial);
  return true;
}

std::array<std::uint8_t, 4> SessionIDTag(std::string_view password, ByteView hello) {
  Hmac h(password);
  h.Update(hello);
  auto d = h.Digest();
  return {d[0], d[1], d[2], d[3]};
}

}  // namespace veyra::transport::shadowtls
