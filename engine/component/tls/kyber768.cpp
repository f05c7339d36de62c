#include "engine/component/tls/kyber768.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace veyra::component::tls::kyber768 {
namespace {

constexpr int kN = 256;
constexpr std::uint32_t kQ = 3329;
constexpr int kK = 3;
constexpr int kEta = 2;  // eta1 and eta2
constexpr int kDu = 10;
constexpr int kDv = 4;
constexpr std::size_t kPolyBytes = 384;             // 12 bits a coefficient
constexpr std::size_t kVecBytes = kK * kPolyBytes;  // 1152
constexpr std::size_t kUBytes = kK * kN * kDu / 8;  // 960
constexpr std::size_t kXofBlock = 168;              // SHAKE128 rate

static_assert(kPublicKeySize == kVecBytes + 32);
static_assert(kSecretKeySize == kVecBytes + kPublicKeySize + 64);
static_assert(kCiphertextSize == kUBytes + kN * kDv / 8);

using Poly = std::array<std::uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;
using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

std::uint16_t Add(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>((a + b) % kQ);
}
std::uint16_t Sub(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>((a + kQ - b) % kQ);
}
std::uint16_t Mul(std::uint32_t a, std::uint32_t b) {
  return static_cast<std::uint16_t>(a * b % kQ);
}

std::uint8_t BitRev7(std::uint8_t x) {
  std::uint8_t r = 0;
  for (int i = 0; i < 7; ++i) r |= ((x >> i) & 1) << (6 - i);
  return r;
}

// zetas[i] = 17^BitRev7(i) mod q; 17 is a primitive 256th root of unity.
const std::array<std::uint16_t, 128>& Zetas() {
  static const auto table = [] {
    std::array<std::uint16_t, 128> z{};
    for (int i = 0; i < 128; ++i) {
      std::uint32_t v = 1;
      for (int e = BitRev7(static_cast<std::uint8_t>(i)); e > 0; --e) v = v * 17 % kQ;
      z[i] = static_cast<std::uint16_t>(v);
    }
    return z;
  }();
  return table;
}

// Standard order in, bit-reversed order out (the round-3 NTT into 128 degree-one residues).
void Ntt(Poly& r) {
  const auto& zetas = Zetas();
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      const std::uint32_t zeta = zetas[k++];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = Mul(zeta, r[j + len]);
        r[j + len] = Sub(r[j], t);
        r[j] = Add(r[j], t);
      }
    }
  }
}

void InvNtt(Poly& r) {
  const auto& zetas = Zetas();
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      // zetas[k] here is minus the inverse of the forward butterfly's zeta.
      const std::uint32_t zeta = zetas[k--];
      for (int j = start; j < start + len; ++j) {
        const std::uint16_t t = r[j];
        r[j] = Add(t, r[j + len]);
        r[j + len] = Mul(zeta, Sub(r[j + len], t));
      }
    }
  }
  constexpr std::uint32_t kInv128 = 3303;  // 128^-1 mod q
  for (auto& c : r) c = Mul(c, kInv128);
}

// Product in the NTT domain: 128 products modulo X^2 - gamma.
void BaseMulAdd(Poly& acc, const Poly& a, const Poly& b) {
  const auto& zetas = Zetas();
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint32_t z = zetas[64 + i];
    for (int h = 0; h < 2; ++h) {
      const std::uint32_t gamma = h ? kQ - z : z;
      const int o = 4 * i + 2 * h;
      const std::uint32_t a0 = a[o], a1 = a[o + 1], b0 = b[o], b1 = b[o + 1];
      const std::uint32_t r0 = (a0 * b0 + Mul(a1 * b1 % kQ, gamma)) % kQ;
      const std::uint32_t r1 = (a0 * b1 + a1 * b0) % kQ;
      acc[o] = Add(acc[o], r0);
      acc[o + 1] = Add(acc[o + 1], r1);
    }
  }
}

Poly Dot(const Vec& a, const Vec& b) {
  Poly r{};
  for (int i = 0; i < kK; ++i) BaseMulAdd(r, a[i], b[i]);
  return r;
}

void AddTo(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r[i] = Add(r[i], a[i]);
}

// Little-endian bit packing of `bits`-bit values (Encode_l / Decode_l).
void Pack(const Poly& p, int bits, std::uint8_t* out) {
  std::uint32_t acc = 0;
  int have = 0;
  for (int i = 0; i < kN; ++i) {
    acc |= static_cast<std::uint32_t>(p[i]) << have;
    have += bits;
    while (have >= 8) {
      *out++ = static_cast<std::uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

Poly Unpack(const std::uint8_t* in, int bits) {
  Poly p{};
  std::uint32_t acc = 0;
  int have = 0;
  const std::uint32_t mask = (1u << bits) - 1;
  for (int i = 0; i < kN; ++i) {
    while (have < bits) {
      acc |= static_cast<std::uint32_t>(*in++) << have;
      have += 8;
    }
    p[i] = static_cast<std::uint16_t>(acc & mask);
    acc >>= bits;
    have -= bits;
  }
  return p;
}

// Round(2^d / q * x) mod 2^d, and back.
Poly Compress(const Poly& p, int d) {
  Poly r;
  for (int i = 0; i < kN; ++i)
    r[i] =
        static_cast<std::uint16_t>((((std::uint32_t{p[i]} << d) + kQ / 2) / kQ) & ((1u << d) - 1));
  return r;
}

Poly Decompress(const Poly& p, int d) {
  Poly r;
  for (int i = 0; i < kN; ++i)
    r[i] = static_cast<std::uint16_t>((std::uint32_t{p[i]} * kQ + (1u << (d - 1))) >> d);
  return r;
}

// Coefficients of a 12-bit encoding taken modulo q (a peer's key may hold values up to 4095).
Poly FromBytes(const std::uint8_t* in) {
  Poly p = Unpack(in, 12);
  for (auto& c : p) c = static_cast<std::uint16_t>(c % kQ);
  return p;
}

// One hash or XOF over the concatenated parts; `outLen` bytes for an XOF.
bool Hash(const EVP_MD* md, std::initializer_list<View> parts, std::uint8_t* out,
          std::size_t outLen) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  bool ok = c && EVP_DigestInit_ex2(c, md, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(c, p.data(), p.size()) == 1;
  if (ok) {
    ok = (EVP_MD_get_flags(md) & EVP_MD_FLAG_XOF) ? EVP_DigestFinalXOF(c, out, outLen) == 1
                                                  : EVP_DigestFinal_ex(c, out, nullptr) == 1;
  }
  EVP_MD_CTX_free(c);
  return ok;
}

struct Mds {
  EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
  EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
  bool Ok() const { return sha3_256 && sha3_512 && shake128 && shake256; }
};

const Mds& Md() {
  static const Mds* m = new Mds;  // fetched once, kept for the process
  return *m;
}

bool H(std::initializer_list<View> in, std::uint8_t out[32]) {
  return Hash(Md().sha3_256, in, out, 32);
}
bool G(std::initializer_list<View> in, std::uint8_t out[64]) {
  return Hash(Md().sha3_512, in, out, 64);
}

// Centered binomial noise, eta = 2, from SHAKE256(seed || nonce).
bool Noise(const std::uint8_t seed[32], std::uint8_t nonce, Poly& p) {
  std::uint8_t buf[64 * kEta];
  if (!Hash(Md().shake256, {View(seed, 32), View(&nonce, 1)}, buf, sizeof buf)) return false;
  for (int i = 0; i < kN; ++i) {
    const std::uint8_t nib = static_cast<std::uint8_t>(buf[i / 2] >> (4 * (i % 2)));
    const int a = (nib & 1) + ((nib >> 1) & 1);
    const int b = ((nib >> 2) & 1) + ((nib >> 3) & 1);
    p[i] = static_cast<std::uint16_t>((a - b + static_cast<int>(kQ)) % static_cast<int>(kQ));
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return true;
}

// A uniform polynomial in the NTT domain by rejection from SHAKE128(rho || x || y). libcrypto
// finishes an XOF once, so a stream that runs short is drawn again, longer: the output of a
// longer request begins with the shorter one's.
bool Uniform(const std::uint8_t rho[32], std::uint8_t x, std::uint8_t y, Poly& p) {
  const std::uint8_t xy[2] = {x, y};
  std::size_t len = 3 * kXofBlock;
  Bytes buf;
  int ctr = 0;
  std::size_t pos = 0;
  while (ctr < kN) {
    buf.resize(len);
    if (!Hash(Md().shake128, {View(rho, 32), View(xy, 2)}, buf.data(), len)) return false;
    for (; ctr < kN && pos + 3 <= len; pos += 3) {
      const std::uint16_t d1 = static_cast<std::uint16_t>((buf[pos] | buf[pos + 1] << 8) & 0xfff);
      const std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | buf[pos + 2] << 4);
      if (d1 < kQ) p[ctr++] = d1;
      if (ctr < kN && d2 < kQ) p[ctr++] = d2;
    }
    len += kXofBlock;
  }
  return true;
}

// A[i][j] from rho || j || i; the transpose swaps the two bytes.
bool Matrix(const std::uint8_t rho[32], bool transposed, std::array<Vec, kK>& a) {
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      const auto bi = static_cast<std::uint8_t>(i), bj = static_cast<std::uint8_t>(j);
      if (!Uniform(rho, transposed ? bi : bj, transposed ? bj : bi, a[i][j])) return false;
    }
  return true;
}

// The CPA-secure scheme underneath.
bool CpaEncrypt(const std::uint8_t* pk, const std::uint8_t m[32], const std::uint8_t coins[32],
                std::uint8_t* ct) {
  Vec t;
  for (int i = 0; i < kK; ++i) t[i] = FromBytes(pk + i * kPolyBytes);
  const std::uint8_t* rho = pk + kVecBytes;
  std::array<Vec, kK> at;
  if (!Matrix(rho, true, at)) return false;
  std::uint8_t nonce = 0;
  Vec r, e1;
  Poly e2;
  for (auto& p : r)
    if (!Noise(coins, nonce++, p)) return false;
  for (auto& p : e1)
    if (!Noise(coins, nonce++, p)) return false;
  if (!Noise(coins, nonce++, e2)) return false;
  for (auto& p : r) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly u = Dot(at[i], r);
    InvNtt(u);
    AddTo(u, e1[i]);
    Pack(Compress(u, kDu), kDu, ct + i * (kN * kDu / 8));
  }
  Poly v = Dot(t, r);
  InvNtt(v);
  AddTo(v, e2);
  Poly msg;
  for (int i = 0; i < kN; ++i) msg[i] = ((m[i / 8] >> (i % 8)) & 1) ? (kQ + 1) / 2 : 0;
  AddTo(v, msg);
  Pack(Compress(v, kDv), kDv, ct + kUBytes);
  return true;
}

void CpaDecrypt(const std::uint8_t* sk, const std::uint8_t* ct, std::uint8_t m[32]) {
  Vec s, u;
  for (int i = 0; i < kK; ++i) {
    s[i] = FromBytes(sk + i * kPolyBytes);
    u[i] = Decompress(Unpack(ct + i * (kN * kDu / 8), kDu), kDu);
    Ntt(u[i]);
  }
  Poly su = Dot(s, u);
  InvNtt(su);
  Poly v = Decompress(Unpack(ct + kUBytes, kDv), kDv);
  for (int i = 0; i < kN; ++i) v[i] = Sub(v[i], su[i]);
  Poly bits = Compress(v, 1);
  std::memset(m, 0, 32);
  for (int i = 0; i < kN; ++i) m[i / 8] |= static_cast<std::uint8_t>(bits[i] << (i % 8));
}

}  // namespace

bool KeyPair(Seed d, Seed z, std::span<std::uint8_t, kPublicKeySize> pk,
             std::span<std::uint8_t, kSecretKeySize> sk) {
  if (!Md().Ok()) return false;
  std::uint8_t seeds[64];  // rho, sigma
  if (!G({d}, seeds)) return false;
  const std::uint8_t* rho = seeds;
  const std::uint8_t* sigma = seeds + 32;
  std::array<Vec, kK> a;
  if (!Matrix(rho, false, a)) return false;
  std::uint8_t nonce = 0;
  Vec s, e;
  for (auto& p : s)
    if (!Noise(sigma, nonce++, p)) return false;
  for (auto& p : e)
    if (!Noise(sigma, nonce++, p)) return false;
  for (auto& p : s) Ntt(p);
  for (auto& p : e) Ntt(p);
  for (int i = 0; i < kK; ++i) {
    Poly t = Dot(a[i], s);
    AddTo(t, e[i]);
    Pack(t, 12, pk.data() + i * kPolyBytes);
    Pack(s[i], 12, sk.data() + i * kPolyBytes);
  }
  std::memcpy(pk.data() + kVecBytes, rho, 32);
  // sk = s || pk || H(pk) || z
  std::memcpy(sk.data() + kVecBytes, pk.data(), kPublicKeySize);
  if (!H({pk}, sk.data() + kVecBytes + kPublicKeySize)) return false;
  std::memcpy(sk.data() + kSecretKeySize - 32, z.data(), 32);
  OPENSSL_cleanse(seeds, sizeof seeds);
  OPENSSL_cleanse(s.data(), sizeof s);
  OPENSSL_cleanse(e.data(), sizeof e);
  return true;
}

bool Encapsulate(std::span<const std::uint8_t, kPublicKeySize> pk, Seed m,
                 std::span<std::uint8_t, kCiphertextSize> ct,
                 std::span<std::uint8_t, kSharedSecretSize> ss) {
  if (!Md().Ok()) return false;
  std::uint8_t buf[64];  // H(m) || H(pk)
  std::uint8_t kr[64];   // K-bar || coins
  bool ok = H({m}, buf) && H({pk}, buf + 32) && G({View(buf, 64)}, kr) &&
            CpaEncrypt(pk.data(), buf, kr + 32, ct.data()) && H({ct}, kr + 32) &&
            Hash(Md().shake256, {View(kr, 64)}, ss.data(), ss.size());
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(kr, sizeof kr);
  return ok;
}

bool Decapsulate(std::span<const std::uint8_t, kSecretKeySize> sk,
                 std::span<const std::uint8_t, kCiphertextSize> ct,
                 std::span<std::uint8_t, kSharedSecretSize> ss) {
  if (!Md().Ok()) return false;
  const std::uint8_t* pk = sk.data() + kVecBytes;
  const std::uint8_t* hpk = pk + kPublicKeySize;
  const std::uint8_t* z = hpk + 32;
  std::uint8_t buf[64];  // m' || H(pk)
  std::uint8_t kr[64];
  std::array<std::uint8_t, kCiphertextSize> again;
  CpaDecrypt(sk.data(), ct.data(), buf);
  std::memcpy(buf + 32, hpk, 32);
  bool ok = G({View(buf, 64)}, kr) && CpaEncrypt(pk, buf, kr + 32, again.data());
  if (ok) {
    // On a mismatch K-bar becomes z, chosen without a branch.
    const std::uint8_t keep =
        static_cast<std::uint8_t>(CRYPTO_memcmp(again.data(), ct.data(), kCiphertextSize) != 0) - 1;
    for (int i = 0; i < 32; ++i)
      kr[i] = static_cast<std::uint8_t>((kr[i] & keep) | (z[i] & static_cast<std::uint8_t>(~keep)));
    ok = H({ct}, kr + 32) && Hash(Md().shake256, {View(kr, 64)}, ss.data(), ss.size());
  }
  OPENSSL_cleanse(buf, sizeof buf);
  OPENSSL_cleanse(kr, sizeof kr);
  return ok;
}

}  // namespace veyra::component::tls::kyber768
