// The AES-round ciphers with a portable AES round that has no secret-indexed lookups: SubBytes
// is the field inverse (x^254) and the affine map, computed eight bytes at a time in 64-bit words.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/common/crypto/aes_modes.h"

namespace veyra::crypto::aes_modes {

namespace {

static_assert(std::endian::native == std::endian::little);

constexpr std::uint64_t Rep(std::uint8_t v) { return std::uint64_t(v) * 0x0101010101010101ULL; }

// Both 64-bit halves of a block in one vector: plain SWAR code that compilers lower to SSE2 or
// NEON where they can.
using W = std::uint64_t __attribute__((vector_size(16)));
inline W Splat(std::uint64_t v) { return W{v, v}; }
// Bytes of 0 or 1 to bytes of 0x00 or 0xff, and to 0x00 or 0x1b (shifts only: SSE2 has no
// 64-bit multiply).
inline W Spread(W m) { return (m << 8) - m; }
inline W Times1b(W m) { return (m << 4) ^ (m << 3) ^ (m << 1) ^ m; }

// Doubling of each byte in GF(2^8).
inline W Xtime(W a) { return ((a & Splat(Rep(0x7f))) << 1) ^ Times1b((a >> 7) & Splat(Rep(0x01))); }
inline W GfMul(W a, W b) {
  W r = Splat(0);
  for (int i = 0; i < 8; ++i) {
    r ^= a & Spread((b >> i) & Splat(Rep(0x01)));
    a = Xtime(a);
  }
  return r;
}
// Squaring is linear over GF(2): bit i of each byte maps to x^(2i) mod the AES polynomial.
inline W GfSquare(W b) {
  static constexpr std::uint8_t kSq[8] = {0x01, 0x04, 0x10, 0x40, 0x1b, 0x6c, 0xab, 0x9a};
  W r = Splat(0);
  for (int i = 0; i < 8; ++i) r ^= Spread((b >> i) & Splat(Rep(0x01))) & Splat(Rep(kSq[i]));
  return r;
}
inline W RotlBytes(W b, int k) {
  return ((b << k) & Splat(Rep(std::uint8_t(0xff << k)))) |
         ((b >> (8 - k)) & Splat(Rep(std::uint8_t((1 << k) - 1))));
}
inline W SubBytes(W x) {
  W x2 = GfSquare(x), x3 = GfMul(x2, x), x6 = GfSquare(x3), x12 = GfSquare(x6),
    x15 = GfMul(x12, x3), x30 = GfSquare(x15), x60 = GfSquare(x30), x120 = GfSquare(x60),
    x126 = GfMul(x120, x6), x252 = GfSquare(x126), inv = GfMul(x252, x2);
  return inv ^ RotlBytes(inv, 1) ^ RotlBytes(inv, 2) ^ RotlBytes(inv, 3) ^ RotlBytes(inv, 4) ^
         Splat(Rep(0x63));
}
// Rotations of the bytes of each 32-bit column: byte r takes byte r + k.
inline W Rows1(W x) {
  return ((x >> 8) & Splat(0x00ffffff00ffffffULL)) | ((x << 24) & Splat(0xff000000ff000000ULL));
}
inline W Rows2(W x) {
  return ((x >> 16) & Splat(0x0000ffff0000ffffULL)) | ((x << 16) & Splat(0xffff0000ffff0000ULL));
}
inline W Rows3(W x) {
  return ((x >> 24) & Splat(0x000000ff000000ffULL)) | ((x << 8) & Splat(0xffffff00ffffff00ULL));
}

struct Ops {
  struct B {
    std::uint64_t w[2];
  };
  static B Load(const std::byte* p) {
    B b;
    std::memcpy(b.w, p, 16);
    return b;
  }
  static void Store(std::byte* p, B b) { std::memcpy(p, b.w, 16); }
  static B Xor(B a, B b) { return {{a.w[0] ^ b.w[0], a.w[1] ^ b.w[1]}}; }
  static B And(B a, B b) { return {{a.w[0] & b.w[0], a.w[1] & b.w[1]}}; }
  static B Zero() { return {{0, 0}}; }
  static B Round(B s, B rk) {
    W v;
    std::memcpy(&v, s.w, 16);
    v = SubBytes(v);
    std::uint8_t a[16], t[16];
    std::memcpy(a, &v, 16);
    // ShiftRows: row r of column c comes from column c + r.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = a[r + 4 * ((c + r) & 3)];
    std::memcpy(&v, t, 16);
    W r1 = Rows1(v);
    v = Xtime(v ^ r1) ^ r1 ^ Rows2(v) ^ Rows3(v);
    std::memcpy(s.w, &v, 16);
    return Xor(s, rk);
  }
  static B PermH(B t) {
    static constexpr int kH[16] = {1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8};
    std::uint8_t a[16], o[16];
    std::memcpy(a, t.w, 16);
    for (int i = 0; i < 16; ++i) o[i] = a[kH[i]];
    std::memcpy(t.w, o, 16);
    return t;
  }
};
using B = Ops::B;

#include "engine/common/crypto/aes_modes.inc"

}  // namespace

const Table& SoftTable() { return kTable; }

}  // namespace veyra::crypto::aes_modes
