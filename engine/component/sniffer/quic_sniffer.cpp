#include "engine/component/sniffer/quic_sniffer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "engine/component/sniffer/tls_sniffer.h"

namespace veyra::component::sniffer {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::uint32_t kVersion1 = 0x00000001;
constexpr std::uint32_t kVersionDraft29 = 0xff00001d;
constexpr std::array<std::uint8_t, 20> kSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34,
                                                  0xb3, 0x4d, 0x17, 0x9a, 0xe6, 0xa4, 0xc8,
                                                  0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
constexpr std::array<std::uint8_t, 20> kSaltDraft29 = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2,
                                                       0x4c, 0x9e, 0x97, 0x86, 0xf1, 0x9c, 0x61,
                                                       0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};
constexpr std::size_t kSampleLen = 16;
constexpr std::size_t kTagLen = 16;

const Error& ErrAuth() {
  static const Error e = Error::New("cipher: message authentication failed");
  return e;
}

// Algorithms are fetched once; fetched objects are immutable and shared by all threads.
struct Algorithms {
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_CIPHER* ecb = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
};
const Algorithms& Algos() {
  static const Algorithms a;
  return a;
}

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Contexts are made once per thread and re-keyed per packet: making them is most of the cost.
struct Contexts {
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> hmac;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ecb{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> gcm{EVP_CIPHER_CTX_new()};
  Contexts() {
    if (!Algos().hmac) return;
    hmac.reset(EVP_MAC_CTX_new(Algos().hmac));
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    if (hmac && EVP_MAC_CTX_set_params(hmac.get(), params) != 1) hmac.reset();
  }
};
Contexts& Ctx() {
  thread_local Contexts c;
  return c;
}

// HMAC-SHA256 over the concatenation of `parts`.
Result<void> Hmac(Bytes key, std::initializer_list<Bytes> parts, std::span<std::uint8_t, 32> out) {
  EVP_MAC_CTX* c = Ctx().hmac.get();
  std::size_t n = 0;
  if (!c || EVP_MAC_init(c, key.data(), key.size(), nullptr) != 1)
    return Unexpected("quic: HMAC unavailable");
  for (Bytes p : parts)
    if (EVP_MAC_update(c, p.data(), p.size()) != 1) return Unexpected("quic: HMAC failed");
  if (EVP_MAC_final(c, out.data(), &n, out.size()) != 1 || n != out.size())
    return Unexpected("quic: HMAC failed");
  return {};
}

// TLS 1.3 HKDF-Expand-Label with an empty context. Every output here fits one SHA-256 block, so
// HKDF-Expand is the single step T(1) = HMAC(secret, info | 0x01).
template <std::size_t N>
Result<std::array<std::uint8_t, N>> HkdfExpandLabel(Bytes secret, std::string_view label) {
  static_assert(N <= 32);
  std::array<std::uint8_t, 2 + 1 + 6 + 16 + 1 + 1> info{};
  static constexpr std::string_view kPrefix = "tls13 ";
  std::size_t full = kPrefix.size() + label.size();
  std::size_t n = 0;
  info[n++] = static_cast<std::uint8_t>(N >> 8);
  info[n++] = static_cast<std::uint8_t>(N);
  info[n++] = static_cast<std::uint8_t>(full);
  std::memcpy(info.data() + n, kPrefix.data(), kPrefix.size());
  n += kPrefix.size();
  std::memcpy(info.data() + n, label.data(), label.size());
  n += label.size();
  info[n++] = 0;  // empty context
  info[n++] = 1;  // HKDF-Expand block counter
  std::array<std::uint8_t, 32> t{};
  if (!Hmac(secret, {Bytes(info.data(), n)}, t))
    return Unexpected("quic: HKDF-Expand-Label invocation failed unexpectedly");
  std::array<std::uint8_t, N> out{};
  std::memcpy(out.data(), t.data(), N);
  return out;
}

// A bounds-checked cursor over untrusted bytes.
class Reader {
 public:
  explicit Reader(Bytes b) : b_(b) {}
  std::size_t Offset() const { return off_; }
  std::size_t Left() const { return b_.size() - off_; }
  std::optional<std::uint8_t> Byte() {
    if (Left() < 1) return std::nullopt;
    return b_[off_++];
  }
  std::optional<Bytes> Take(std::size_t n) {
    if (Left() < n) return std::nullopt;
    Bytes r = b_.subspan(off_, n);
    off_ += n;
    return r;
  }
  std::optional<std::uint32_t> U32() {
    auto r = Take(4);
    if (!r) return std::nullopt;
    return std::uint32_t{(*r)[0]} << 24 | std::uint32_t{(*r)[1]} << 16 |
           std::uint32_t{(*r)[2]} << 8 | (*r)[3];
  }
  // RFC 9000 variable-length integer.
  std::optional<std::uint64_t> Varint() {
    if (Left() < 1) return std::nullopt;
    std::size_t len = std::size_t{1} << (b_[off_] >> 6);
    if (Left() < len) return std::nullopt;
    std::uint64_t v = b_[off_] & 0x3f;
    for (std::size_t i = 1; i < len; ++i) v = v << 8 | b_[off_ + i];
    off_ += len;
    return v;
  }

 private:
  Bytes b_;
  std::size_t off_ = 0;
};

// Skips the frames whose fields are all varints; false when one is cut short.
bool SkipVarints(Reader& r, int n) {
  for (int i = 0; i < n; ++i)
    if (!r.Varint()) return false;
  return true;
}

// Scratch space per thread: sniffing is synchronous, so a buffer is never shared mid-use.
std::vector<std::uint8_t>& Scratch() {
  thread_local std::vector<std::uint8_t> buf;
  return buf;
}

}  // namespace

Result<std::string> SniffQUIC(std::span<const std::byte> datagram) {
  Bytes b(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size());
  Reader r(b);

  auto first = r.Byte();
  if (!first) return Unexpected(ErrNotQuic());
  if ((*first & 0x80) == 0 || (*first & 0x40) == 0) return Unexpected(ErrNotQuicInitial());
  auto version = r.U32();
  if (!version) return Unexpected(ErrNotQuic());
  Bytes salt;
  if (*version == kVersion1)
    salt = kSaltV1;
  else if (*version == kVersionDraft29)
    salt = kSaltDraft29;
  else
    return Unexpected(ErrNotQuic());
  if ((*first & 0x30) != 0) return Unexpected(ErrNotQuicInitial());

  // Connection IDs may be up to 255 bytes here: other versions' limits are not assumed.
  auto dcidLen = r.Byte();
  if (!dcidLen) return Unexpected(ErrNotQuic());
  auto dcid = r.Take(*dcidLen);
  if (!dcid) return Unexpected(ErrNotQuic());
  auto scidLen = r.Byte();
  if (!scidLen || !r.Take(*scidLen)) return Unexpected(ErrNotQuic());
  auto tokenLen = r.Varint();
  if (!tokenLen || *tokenLen > b.size() || !r.Take(*tokenLen)) return Unexpected(ErrNotQuic());
  auto length = r.Varint();
  if (!length) return Unexpected(ErrNotQuic());

  const std::size_t pnOffset = r.Offset();
  // The sample starts 4 bytes past the packet number's offset whatever its real length.
  if (b.size() < pnOffset + 4 + kSampleLen) return Unexpected(ErrNotQuic());
  if (*length > b.size() - pnOffset) return Unexpected(ErrNotQuic());

  // HKDF-Extract is HMAC keyed with the salt.
  std::array<std::uint8_t, 32> initialSecret{};
  if (auto ok = Hmac(salt, {*dcid}, initialSecret); !ok) return Unexpected(ok.error());
  auto clientSecret = HkdfExpandLabel<32>(initialSecret, "client in");
  if (!clientSecret) return Unexpected(clientSecret.error());
  auto hpKey = HkdfExpandLabel<16>(*clientSecret, "quic hp");
  if (!hpKey) return Unexpected(hpKey.error());

  std::array<std::uint8_t, kSampleLen> mask{};
  {
    EVP_CIPHER_CTX* ctx = Ctx().ecb.get();
    int outLen = 0;
    if (!ctx || !Algos().ecb ||
        EVP_EncryptInit_ex2(ctx, Algos().ecb, hpKey->data(), nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_EncryptUpdate(ctx, mask.data(), &outLen, b.data() + pnOffset + 4, kSampleLen) != 1 ||
        outLen != static_cast<int>(kSampleLen))
      return Unexpected("quic: header protection failed");
  }

  const std::uint8_t unprotectedFirst = b[0] ^ (mask[0] & 0x0f);
  const std::size_t pnLen = (unprotectedFirst & 0x03) + 1;
  if (*length < pnLen) return Unexpected(ErrNotQuic());
  const std::size_t headerLen = pnOffset + pnLen;
  const std::size_t cipherLen = *length - pnLen;
  if (cipherLen < kTagLen) return Unexpected(ErrNotQuic());
  const std::size_t plainLen = cipherLen - kTagLen;

  // One scratch area: header copy, plaintext, CRYPTO reassembly.
  auto& scratch = Scratch();
  scratch.resize(headerLen + 2 * plainLen);
  std::uint8_t* header = scratch.data();
  std::uint8_t* plain = header + headerLen;
  std::uint8_t* crypto = plain + plainLen;
  std::memcpy(header, b.data(), headerLen);
  header[0] = unprotectedFirst;
  for (std::size_t i = 0; i < pnLen; ++i) header[pnOffset + i] ^= mask[1 + i];
  if (header[pnOffset] != 0 && header[pnOffset] != 1) return Unexpected(ErrNotQuicInitial());

  auto key = HkdfExpandLabel<16>(*clientSecret, "quic key");
  if (!key) return Unexpected(key.error());
  auto iv = HkdfExpandLabel<12>(*clientSecret, "quic iv");
  if (!iv) return Unexpected(iv.error());
  std::array<std::uint8_t, 12> nonce = *iv;
  for (std::size_t i = 0; i < pnLen; ++i) nonce[nonce.size() - pnLen + i] ^= header[pnOffset + i];

  {
    const std::uint8_t* ct = b.data() + headerLen;
    EVP_CIPHER_CTX* ctx = Ctx().gcm.get();
    int outLen = 0;
    if (!ctx || !Algos().gcm ||
        EVP_DecryptInit_ex2(ctx, Algos().gcm, key->data(), nonce.data(), nullptr) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &outLen, header, static_cast<int>(headerLen)) != 1)
      return Unexpected("quic: packet protection failed");
    if (plainLen > 0 && EVP_DecryptUpdate(ctx, plain, &outLen, ct, static_cast<int>(plainLen)) != 1)
      return Unexpected(ErrAuth());
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen,
                            const_cast<std::uint8_t*>(ct + plainLen)) != 1 ||
        EVP_DecryptFinal_ex(ctx, plain + plainLen, &outLen) != 1)
      return Unexpected(ErrAuth());
  }

  // Gaps between CRYPTO frames read as zeros, so the area must start clean.
  std::memset(crypto, 0, plainLen);
  std::size_t cryptoLen = 0;
  Reader f(Bytes(plain, plainLen));
  while (f.Left() > 0) {
    std::uint8_t type = 0;
    while (f.Left() > 0 && (type = *f.Byte()) == 0) {
    }
    if (type == 0) break;  // only PADDING was left
    switch (type) {
      case 0x01:  // PING
        break;
      case 0x02:
      case 0x03: {  // ACK
        auto largest = f.Varint(), delay = f.Varint(), count = f.Varint(), firstRange = f.Varint();
        if (!largest || !delay || !count || !firstRange) return Unexpected(ErrUnexpectedEOF());
        // Each range reads at least two bytes, so a huge count ends at the data's end.
        for (std::uint64_t i = 0; i < *count; ++i)
          if (!SkipVarints(f, 2)) return Unexpected(ErrUnexpectedEOF());
        if (type == 0x03 && !SkipVarints(f, 3)) return Unexpected(ErrUnexpectedEOF());
        break;
      }
      case 0x06: {  // CRYPTO
        auto offset = f.Varint();
        auto len = f.Varint();
        if (!offset || !len || f.Left() < *len) return Unexpected(ErrUnexpectedEOF());
        if (*offset > plainLen || *len > plainLen - *offset) return Unexpected(ErrNotQuic());
        auto data = f.Take(*len);
        std::memcpy(crypto + *offset, data->data(), data->size());
        cryptoLen = std::max<std::size_t>(cryptoLen, *offset + *len);
        break;
      }
      case 0x1c: {  // CONNECTION_CLOSE
        auto reasonLen = (SkipVarints(f, 2) ? f.Varint() : std::nullopt);
        if (!reasonLen || !f.Take(*reasonLen)) return Unexpected(ErrUnexpectedEOF());
        break;
      }
      default:
        return Unexpected(ErrNotQuicInitial());
    }
  }
  return ReadClientHello(std::as_bytes(std::span<const std::uint8_t>(crypto, cryptoLen)));
}

}  // namespace veyra::component::sniffer
