/*
 * Supplies the parts that TLS handshakes and the record layer are built from: reading and writing
 * wire fields, suite parameters, key derivation, record encryption, X25519 and one-shot AEAD
 * calls. KeySchedule is a one-way chain of an optional Early, then Handshake, Application and
 * Resumption; each of the last three wipes the secret it started from, so whatever depends on that
 * secret must be derived before. RecordCipher turns a traffic secret, or ready TLS 1.2 keys, into
 * a keyed context plus a sequence number. That number feeds the record protection, so both peers
 * must count the same records in the same order.
 */
#include "engine/common/tls13/tls13.h"

#include "engine/common/crypto/kdf.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace veyra::tls13 {

std::uint8_t Reader::U8() {
  auto b = Take(1);
  // Zero is also a valid value, so callers tell a failed read by `ok`, not by the result.
  return b.empty() ? 0 : b[0];
}

std::uint16_t Reader::U16() {
  auto b = Take(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

std::uint32_t Reader::U24() {
  auto b = Take(3);
  return b.empty() ? 0 : std::uint32_t{b[0]} << 16 | std::uint32_t{b[1]} << 8 | b[2];
}

ByteView Reader::Take(std::size_t n) {
  // A failure is permanent and empties the reader: asking for 5 bytes with 3 left yields nothing,
  // and so does each later call. Loops that run until Empty therefore still end on truncated
  // input.
  if (!ok || n > in_.size()) {
    ok = false;
    in_ = {};
    return {};
  }
  auto out = in_.first(n);
  in_ = in_.subspan(n);
  return out;
}

ByteView Reader::Prefixed(int lenBytes) {
  // Any width other than 1 or 2 is read as 3 bytes. The bytes 00 03 61 62 63 with width 2 give the
  // three bytes 61 62 63; a prefix of 5 there would fail the reader.
  std::size_t n = lenBytes == 1 ? U8() : lenBytes == 2 ? U16() : U24();
  return ok ? Take(n) : ByteView{};
}

void PutU8(Bytes& out, std::uint8_t v) { out.push_back(v); }
void PutU16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutU24(Bytes& out, std::uint32_t v) {
  // Only the low 24 bits are written, so the value must stay below 16777216.
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void PutBytes(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void PutHandshake(Bytes& out, std::uint8_t type, ByteView body) {
  PutU8(out, type);
  PutU24(out, static_cast<std::uint32_t>(body.size()));
  PutBytes(out, body);
}

std::optional<Suite> SuiteByID(std::uint16_t id) {
  switch (id) {
    case kAes128GcmSha256:
      // The two sizes are the cipher key and the hash output: AES-128 pairs a 16-byte key with
      // 32-byte secrets.
      return Suite{id, 16, 32, EVP_sha256()};
    case kAes256GcmSha384:
      return Suite{id, 32, 48, EVP_sha384()};
    case kChacha20Poly1305Sha256: {
      Suite s{id, 32, 32, EVP_sha256()};
      s.chacha = true;
      return s;
    }
    default:
      return std::nullopt;
  }
}

std::optional<Suite> Tls12SuiteByID(std::uint16_t id) {
  auto make = [id](std::size_t keyLen, const EVP_MD* md, bool chacha, bool ecdsa) {
    Suite s{id, keyLen, static_cast<std::size_t>(EVP_MD_get_size(md)), md};
    // This flag is what sends Seal and Open to the TLS 1.2 record format.
    s.tls12 = true;
    s.chacha = chacha;
    s.ecdsa = ecdsa;
    return s;
  };
  switch (id) {
    case 0xc02b:  // ECDHE_ECDSA_WITH_AES_128_GCM_SHA256
      return make(16, EVP_sha256(), false, true);
    case 0xc02c:  // ECDHE_ECDSA_WITH_AES_256_GCM_SHA384
      return make(32, EVP_sha384(), false, true);
    case 0xc02f:  // ECDHE_RSA_WITH_AES_128_GCM_SHA256
      return make(16, EVP_sha256(), false, false);
    case 0xc030:  // ECDHE_RSA_WITH_AES_256_GCM_SHA384
      return make(32, EVP_sha384(), false, false);
    case 0xcca8:  // ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256
      return make(32, EVP_sha256(), true, false);
    case 0xcca9:  // ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256
      return make(32, EVP_sha256(), true, true);
    default:
      return std::nullopt;
  }
}

Bytes Prf12(const EVP_MD* md, ByteView secret, std::string_view label, ByteView seed,
            std::size_t len) {
  Bytes ls(label.begin(), label.end());
  ls.insert(ls.end(), seed.begin(), seed.end());
  Bytes out;
  // Each A value is the HMAC of the one before and is fed, with label and seed, into one output
  // block. For 72 bytes with SHA-256 the loop makes three 32-byte blocks, 96 bytes, and the end is
  // cut off.
  Bytes a = Hmac(md, secret, ls);  // A(1)
  while (out.size() < len) {
    Bytes in = a;
    in.insert(in.end(), ls.begin(), ls.end());
    auto block = Hmac(md, secret, in);
    out.insert(out.end(), block.begin(), block.end());
    a = Hmac(md, secret, a);
  }
  out.resize(len);
  return out;
}

Bytes Hash(const Suite& s, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  // Empty data is a normal input here: the key schedule uses the hash of nothing as a context.
  EVP_Digest(data.data(), data.size(), out.data(), &n, crypto::Fetched(s.md), nullptr);
  out.resize(n);
  return out;
}

Bytes Hmac(const EVP_MD* md, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  // The buffer starts at the largest digest size and shrinks to the length HmacInto returns.
  out.resize(crypto::HmacInto(md, std::as_bytes(std::span(key)), std::as_bytes(std::span(data)),
                              std::as_writable_bytes(std::span(out))));
  return out;
}

Bytes HkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  // Declared outside the branch because `salt` may view it until the HMAC is done.
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(static_cast<std::size_t>(EVP_MD_get_size(md)), 0);
    salt = zeros;
  }
  return Hmac(md, salt, ikm);
}

Bytes HkdfExpand(const EVP_MD* md, ByteView prk, ByteView info, std::size_t len) {
  Bytes out, t, block;
  // The block counter is one byte, so `len` must not exceed 255 hash lengths, 8160 bytes for
  // SHA-256. Each block hashes the previous one, `info` and the counter; the first has no previous
  // block.
  for (std::uint8_t i = 1; out.size() < len; ++i) {
    block = t;
    PutBytes(block, info);
    block.push_back(i);
    t = Hmac(md, prk, block);
    PutBytes(out, t);
  }
  out.resize(len);
  return out;
}

Bytes ExpandLabel(const Suite& s, ByteView secret, std::string_view label, ByteView context,
                  std::size_t len) {
  Bytes info;
  // Builds length, prefixed label and context. A 16-byte "key" with no context gives 00 10, 09,
  // the nine characters of "tls13 key", then 00. Label and context lengths take one byte each, so
  // the context can be at most 255 bytes and the label 249.
  PutU16(info, static_cast<std::uint16_t>(len));
  PutU8(info, static_cast<std::uint8_t>(6 + label.size()));
  static constexpr std::string_view kPrefix = "tls13 ";
  PutBytes(info, ByteView(reinterpret_cast<const std::uint8_t*>(kPrefix.data()), kPrefix.size()));
  PutBytes(info, ByteView(reinterpret_cast<const std::uint8_t*>(label.data()), label.size()));
  PutU8(info, static_cast<std::uint8_t>(context.size()));
  PutBytes(info, context);
  return HkdfExpand(s.md, secret, info, len);
}

Bytes DeriveSecret(const Suite& s, ByteView secret, std::string_view label,
                   ByteView transcriptHash) {
  // The context is a finished transcript hash, not the messages themselves, and the result is as
  // long as the suite's hash.
  return ExpandLabel(s, secret, label, transcriptHash, s.hashLen);
}

Bytes FinishedMAC(const Suite& s, ByteView baseKey, ByteView transcriptHash) {
  // The base key does not sign anything itself; a separate key is expanded from it for the MAC.
  auto key = ExpandLabel(s, baseKey, "finished", {}, s.hashLen);
  return Hmac(s.md, key, transcriptHash);
}

KeySchedule::~KeySchedule() {
  for (auto* b : {&early_, &handshakeSecret_, &master_, &clientHandshake, &serverHandshake,
                  &clientApp, &serverApp, &exporterMaster, &resumptionMaster})
    OPENSSL_cleanse(b->data(), b->size());
}

void KeySchedule::Early(ByteView psk) {
  Bytes zeros(suite.hashLen, 0);
  early_ = HkdfExtract(suite.md, zeros, psk);
}

Bytes KeySchedule::BinderKey() const {
  // The binder key depends on the PSK alone, so its context is the hash of an empty transcript.
  // Early must have run, and Handshake must not have wiped `early_` yet.
  return DeriveSecret(suite, early_, "res binder", Hash(suite, {}));
}

Bytes KeySchedule::ClientEarly(ByteView helloHash) const {
  return DeriveSecret(suite, early_, "c e traffic", helloHash);
}

void KeySchedule::Handshake(ByteView ecdhe, ByteView helloHash) {
  // Without a PSK the chain starts from a string of zeros as long as the hash.
  if (early_.empty()) Early(Bytes(suite.hashLen, 0));
  auto derived = DeriveSecret(suite, early_, "derived", Hash(suite, {}));
  handshakeSecret_ = HkdfExtract(suite.md, derived, ecdhe);
  clientHandshake = DeriveSecret(suite, handshakeSecret_, "c hs traffic", helloHash);
  serverHandshake = DeriveSecret(suite, handshakeSecret_, "s hs traffic", helloHash);
  // BinderKey and ClientEarly have no use after this. The wipe keeps the vector's length, so a
  // second call would not see it as empty: this step runs once.
  OPENSSL_cleanse(early_.data(), early_.size());
}

void KeySchedule::Application(ByteView finishedHash) {
  Bytes zeros(suite.hashLen, 0);
  auto derived = DeriveSecret(suite, handshakeSecret_, "derived", Hash(suite, {}));
  // No new secret enters at this stage, so zeros take its place and the strength comes from
  // `derived`.
  master_ = HkdfExtract(suite.md, derived, zeros);
  clientApp = DeriveSecret(suite, master_, "c ap traffic", finishedHash);
  serverApp = DeriveSecret(suite, master_, "s ap traffic", finishedHash);
  exporterMaster = DeriveSecret(suite, master_, "exp master", finishedHash);
  // The two handshake traffic secrets stay, so Finished messages can still be computed after this
  // step.
  OPENSSL_cleanse(handshakeSecret_.data(), handshakeSecret_.size());
}

void KeySchedule::Resumption(ByteView clientFinishedHash) {
  // Must follow Application, which makes `master_`, and comes last because it wipes it.
  resumptionMaster = DeriveSecret(suite, master_, "res master", clientFinishedHash);
  OPENSSL_cleanse(master_.data(), master_.size());
}

Bytes TicketPSK(const Suite& s, ByteView resumptionMaster, ByteView nonce) {
  // The nonce sets tickets apart: different nonces give different PSKs from the same master
  // secret.
  return ExpandLabel(s, resumptionMaster, "resumption", nonce, s.hashLen);
}

Bytes ExportKeyingMaterial(const Suite& s, ByteView exporterMaster, ByteView label,
                           ByteView context, std::size_t len) {
  std::string_view l(reinterpret_cast<const char*>(label.data()), label.size());
  // Two steps: the label selects a secret, then the context goes in as a hash, so a context of any
  // length fits the one-byte length field of ExpandLabel.
  auto secret = DeriveSecret(s, exporterMaster, l, Hash(s, {}));
  auto out = ExpandLabel(s, secret, "exporter", Hash(s, context), len);
  OPENSSL_cleanse(secret.data(), secret.size());
  return out;
}

RecordCipher::RecordCipher() : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
}

RecordCipher::~RecordCipher() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

void RecordCipher::SetSecret(const Suite& s, ByteView secret) {
  suite_ = s;
  // The old secret is wiped before the new one is copied, so `secret` must not be a view of
  // `secret_`.
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_.assign(secret.begin(), secret.end());
  auto key = ExpandLabel(s, secret, "key", {}, s.keyLen);
  auto iv = ExpandLabel(s, secret, "iv", {}, 12);
  std::memcpy(iv_.data(), iv.data(), 12);
  const EVP_CIPHER* c = s.id == kAes128GcmSha256   ? EVP_aes_128_gcm()
                        : s.id == kAes256GcmSha384 ? EVP_aes_256_gcm()
                                                   : EVP_chacha20_poly1305();
  // The key is set once here; each record only sets its nonce. Encrypt or decrypt is chosen
  // per record, so the same context serves either direction.
  EVP_CIPHER_CTX_reset(ctx_);
  EVP_CipherInit_ex(ctx_, c, nullptr, key.data(), nullptr, -1);
  OPENSSL_cleanse(key.data(), key.size());
  // Numbering restarts with each new key. The nonce is the IV combined with this number, so it
  // does not repeat while the counter keeps rising.
  seq_ = 0;
  active_ = true;
}

void RecordCipher::SetKeys12(const Suite& s, ByteView key, ByteView iv) {
  suite_ = s;
  OPENSSL_cleanse(secret_.data(), secret_.size());
  // TLS 1.2 keys come ready made, so no secret is kept and Update has nothing to work from in this
  // mode.
  secret_.clear();
  // The IV may be shorter than 12 bytes, such as the 4-byte salt of AES-GCM; the rest stays zero.
  iv_.fill(0);
  std::memcpy(iv_.data(), iv.data(), std::min<std::size_t>(iv.size(), 12));
  const EVP_CIPHER* c = s.chacha         ? EVP_chacha20_poly1305()
                        : s.keyLen == 16 ? EVP_aes_128_gcm()
                                         : EVP_aes_256_gcm();
  EVP_CIPHER_CTX_reset(ctx_);
  EVP_CipherInit_ex(ctx_, c, nullptr, key.data(), nullptr, -1);
  seq_ = 0;
  active_ = true;
}

void RecordCipher::Update() {
  // Expands into a separate buffer, because SetSecret wipes `secret_` before it copies its
  // argument.
  auto next = ExpandLabel(suite_, secret_, "traffic upd", {}, suite_.hashLen);
  SetSecret(suite_, next);
  OPENSSL_cleanse(next.data(), next.size());
}

void RecordCipher::Nonce(std::uint8_t out[12]) const {
  std::memcpy(out, iv_.data(), 12);
  // The number is XORed big-endian into the last 8 bytes: for 258, which is 0x0102, `out[11]` is
  // changed by 02 and `out[10]` by 01.
  for (int i = 0; i < 8; ++i) out[11 - i] ^= static_cast<std::uint8_t>(seq_ >> (8 * i));
}

namespace {

// Where Seal reads the content from: in place, or apart from the body, as it is; content that
// only partly overlaps the body is moved there first (the cipher takes no partial overlap).
const std::uint8_t* SealSource(ByteView content, std::uint8_t* body) {
  const std::uint8_t* c = content.data();
  if (content.empty() || c == body) return body;
  // True when the two ranges share bytes: 100 bytes of content starting 3 bytes into the body are
  // moved to its start, while content ending where the body begins is read from its place.
  if (c < body + content.size() && body < c + content.size()) {
    std::memmove(body, c, content.size());
    return body;
  }
  return c;
}

}  // namespace

std::size_t RecordCipher::Seal(std::uint8_t type, ByteView content, std::uint8_t* out) {
  if (suite_.tls12) return Seal12(type, content, out);
  // The type byte is encrypted after the content. For 1000 bytes the inner part is 1001, the
  // length field 1017 (03 f9) and the whole record 1022, which `out` must have room for.
  std::size_t inner = content.size() + 1;
  std::size_t len = inner + kTagSize;
  out[0] = kApplicationData;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<std::uint8_t>(len >> 8);
  out[4] = static_cast<std::uint8_t>(len);
  std::uint8_t* body = out + kRecordHeader;
  const std::uint8_t* src = SealSource(content, body);
  std::uint8_t nonce[12];
  Nonce(nonce);
  int n = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1);
  // A null output marks additional data: the header is authenticated but not encrypted, so its
  // bytes must be final before this call.
  EVP_CipherUpdate(ctx_, nullptr, &n, out, kRecordHeader);
  // The content is encrypted straight from where it is, then the type byte after it.
  if (!content.empty()) EVP_CipherUpdate(ctx_, body, &n, src, static_cast<int>(content.size()));
  EVP_CipherUpdate(ctx_, body + content.size(), &n, &type, 1);
  EVP_CipherFinal_ex(ctx_, body + inner, &n);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + inner);
  ++seq_;
  return kRecordHeader + len;
}

Result<std::pair<std::uint8_t, std::size_t>> RecordCipher::Open(ByteView header,
                                                                std::span<std::uint8_t> body) {
  if (suite_.tls12) return Open12(header, body);
  // The plaintext replaces the ciphertext, starting at the same address.
  return OpenTo(header, body, body.data());
}

Result<std::pair<std::uint8_t, std::size_t>> RecordCipher::OpenTo(ByteView header,
                                                                  std::span<std::uint8_t> body,
                                                                  std::uint8_t* out) {
  // The least a record can hold is a type byte and the tag, 17 bytes; checking this first also
  // keeps the subtraction below from wrapping. `out` needs room for everything except the tag.
  if (body.size() < kTagSize + 1) return Unexpected(Error::New("tls: record too short"));
  std::size_t inner = body.size() - kTagSize;
  std::uint8_t nonce[12];
  Nonce(nonce);
  int n = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0);
  EVP_CipherUpdate(ctx_, nullptr, &n, header.data(), static_cast<int>(header.size()));
  EVP_CipherUpdate(ctx_, out, &n, body.data(), static_cast<int>(inner));
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, body.data() + inner);
  // Plaintext is already in `out` before the tag is compared, so after a failure those bytes must
  // not be used.
  if (EVP_CipherFinal_ex(ctx_, out + inner, &n) != 1) {
    return Unexpected(Error::New("tls: bad record MAC"));
  }
  // Counts only records whose tag matched, so a failed attempt can be followed by another under
  // the same nonce.
  ++seq_;
  // The content type is the last non-zero byte; zeros after it are padding.
  while (inner > 0 && out[inner - 1] == 0) --inner;
  if (inner == 0) return Unexpected(Error::New("tls: record without content type"));
  // `inner` now indexes the type byte and equals the content length. For 68 69 16 00 00 it goes
  // from 5 to 3 past the padding, then to 2: type 0x16, two bytes of content.
  --inner;
  if (inner > kMaxPlaintext) return Unexpected(Error::New("tls: record overflow"));
  return std::pair{out[inner], inner};
}

namespace {

// The additional data of a TLS 1.2 AEAD record: sequence number, type, version, content length.
void Aad12(std::uint8_t out[13], std::uint64_t seq, std::uint8_t type, std::size_t len) {
  // `len` is the plaintext length, so it differs from the length in the record header, which
  // includes the tag and any explicit nonce.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
  out[8] = type;
  out[9] = 3;
  out[10] = 3;
  out[11] = static_cast<std::uint8_t>(len >> 8);
  out[12] = static_cast<std::uint8_t>(len);
}

}  // namespace

// AES-GCM: a 4-byte salt from the key block and an explicit 8-byte nonce (the sequence number)
// ahead of the ciphertext. ChaCha20-Poly1305: the IV xor the sequence number, as in TLS 1.3.
std::size_t RecordCipher::Seal12(std::uint8_t type, ByteView content, std::uint8_t* out) {
  const std::size_t explicitLen = suite_.chacha ? 0 : 8;
  // 100 bytes of content give a length of 124 with AES-GCM, which carries 8 nonce bytes, and 116
  // with ChaCha20-Poly1305.
  const std::size_t len = explicitLen + content.size() + kTagSize;
  out[0] = type;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<std::uint8_t>(len >> 8);
  out[4] = static_cast<std::uint8_t>(len);
  std::uint8_t nonce[12];
  if (suite_.chacha) {
    Nonce(nonce);
  } else {
    std::memcpy(nonce, iv_.data(), 4);
    // Using the sequence number as the explicit part gives every record under this key its own
    // nonce.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(seq_ >> (56 - 8 * i));
    std::memcpy(out + kRecordHeader, nonce + 4, 8);
  }
  std::uint8_t* body = out + kRecordHeader + explicitLen;
  const std::uint8_t* src = SealSource(content, body);
  std::uint8_t aad[13];
  Aad12(aad, seq_, type, content.size());
  int n = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 1);
  EVP_CipherUpdate(ctx_, nullptr, &n, aad, sizeof aad);
  if (!content.empty()) EVP_CipherUpdate(ctx_, body, &n, src, static_cast<int>(content.size()));
  EVP_CipherFinal_ex(ctx_, body + content.size(), &n);
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + content.size());
  ++seq_;
  return kRecordHeader + len;
}

Result<std::pair<std::uint8_t, std::size_t>> RecordCipher::Open12(ByteView header,
                                                                  std::span<std::uint8_t> body) {
  const std::size_t explicitLen = suite_.chacha ? 0 : 8;
  // Must come before the subtraction, which would wrap on a shorter body. Empty content is
  // accepted here.
  if (body.size() < explicitLen + kTagSize) return Unexpected(Error::New("tls: record too short"));
  const std::size_t len = body.size() - explicitLen - kTagSize;
  if (len > kMaxPlaintext) return Unexpected(Error::New("tls: record overflow"));
  std::uint8_t nonce[12];
  if (suite_.chacha) {
    Nonce(nonce);
  } else {
    std::memcpy(nonce, iv_.data(), 4);
    std::memcpy(nonce + 4, body.data(), 8);
  }
  std::uint8_t aad[13];
  // The nonce may come from the wire, but the number authenticated here is our own count, so a
  // repeated or reordered record fails the tag check.
  Aad12(aad, seq_, header[0], len);
  std::uint8_t* ct = body.data() + explicitLen;
  int n = 0;
  EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce, 0);
  EVP_CipherUpdate(ctx_, nullptr, &n, aad, sizeof aad);
  EVP_CipherUpdate(ctx_, ct, &n, ct, static_cast<int>(len));
  EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, kTagSize, ct + len);
  if (EVP_CipherFinal_ex(ctx_, ct + len, &n) != 1) {
    return Unexpected(Error::New("tls: bad record MAC"));
  }
  ++seq_;
  // The content starts the body, as for TLS 1.3.
  if (explicitLen != 0 && len != 0) std::memmove(body.data(), ct, len);
  return std::pair{header[0], len};
}

namespace {

EVP_PKEY* X25519Key(ByteView priv) {
  // The caller owns the returned key and must free it; it is null if the bytes are not accepted.
  return EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size());
}

}  // namespace

std::pair<std::array<std::uint8_t, 32>, std::array<std::uint8_t, 32>> X25519KeyPair() {
  std::array<std::uint8_t, 32> priv{};
  RAND_priv_bytes(priv.data(), 32);
  auto pub = X25519Public(priv);
  return {priv, pub.value_or(std::array<std::uint8_t, 32>{})};
}

std::optional<std::array<std::uint8_t, 32>> X25519Public(ByteView priv) {
  if (priv.size() != 32) return std::nullopt;
  EVP_PKEY* k = X25519Key(priv);
  if (!k) return std::nullopt;
  std::array<std::uint8_t, 32> pub{};
  std::size_t n = 32;
  // OpenSSL computes the public half from the private key. `n` goes in as the buffer size and
  // comes back as the length written.
  bool ok = EVP_PKEY_get_raw_public_key(k, pub.data(), &n) == 1 && n == 32;
  EVP_PKEY_free(k);
  if (!ok) return std::nullopt;
  return pub;
}

std::optional<std::array<std::uint8_t, 32>> X25519(ByteView priv, ByteView peerPub) {
  if (priv.size() != 32 || peerPub.size() != 32) return std::nullopt;
  EVP_PKEY* k = X25519Key(priv);
  EVP_PKEY* p = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peerPub.data(), 32);
  // A key that failed to load leaves the context null, and the chained condition below stops at
  // the first failure.
  EVP_PKEY_CTX* ctx = k ? EVP_PKEY_CTX_new(k, nullptr) : nullptr;
  std::array<std::uint8_t, 32> out{};
  std::size_t n = 32;
  // Derivation fails for a small-order point (all-zero result), which is what we want.
  bool ok = ctx && p && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, p) == 1 &&
            EVP_PKEY_derive(ctx, out.data(), &n) == 1 && n == 32;
  // These calls accept null, so success and each kind of failure share one cleanup.
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(p);
  EVP_PKEY_free(k);
  if (!ok) return std::nullopt;
  return out;
}

namespace {

Bytes Seal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  // The tag follows the ciphertext: 50 bytes in, 66 out. Key and nonce sizes are not checked here,
  // so callers must pass 32 and 12 bytes, and a new nonce for each message under the same key.
  Bytes out(plain.size() + kTagSize);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(c, cipher, nullptr, key.data(), nonce.data());
  EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(c, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, out.data() + plain.size(), &n);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

}  // namespace

Bytes AesGcmSeal(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  return Seal(EVP_aes_256_gcm(), key, nonce, plain, aad);
}

Bytes Chacha20Poly1305Seal(ByteView key, ByteView nonce, ByteView plain, ByteView aad) {
  return Seal(EVP_chacha20_poly1305(), key, nonce, plain, aad);
}

namespace {

std::optional<Bytes> Open(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView sealed,
                          ByteView aad) {
  // Input of exactly the tag size is valid and opens to an empty result, which differs from
  // nullopt.
  if (key.size() != 32 || nonce.size() != 12 || sealed.size() < kTagSize) return std::nullopt;
  std::size_t len = sealed.size() - kTagSize;
  Bytes out(len);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex(c, cipher, nullptr, key.data(), nonce.data());
  EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_DecryptUpdate(c, out.data(), &n, sealed.data(), static_cast<int>(len));
  // The control call takes a non-const pointer although it only reads the tag, hence the cast.
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize,
                      const_cast<std::uint8_t*>(sealed.data() + len));
  bool ok = EVP_DecryptFinal_ex(c, out.data() + len, &n) == 1;
  EVP_CIPHER_CTX_free(c);
  // The decrypted bytes are handed out only if the tag matched; otherwise they are dropped with
  // `out`.
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace

std::optional<Bytes> AesGcmOpen(ByteView key, ByteView nonce, ByteView sealed, ByteView aad) {
  // This is AES-256 whatever the negotiated suite, so the key must be 32 bytes.
  return Open(EVP_aes_256_gcm(), key, nonce, sealed, aad);
}

std::optional<Bytes> Chacha20Poly1305Open(ByteView key, ByteView nonce, ByteView sealed,
                                          ByteView aad) {
  return Open(EVP_chacha20_poly1305(), key, nonce, sealed, aad);
}

}  // namespace veyra::tls13
