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

// Doubling of each byte in GF(2^8).
inline std::uint64_t Xtime(std::uint64_t a) {
  return ((a & Rep(0x7f)) << 1) ^ (((a >> 7) & Rep(0x01)) * 0x1b);
}
inline std::uint64_t GfMul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  for (int i = 0; i < 8; ++i) {
    r ^= a & (((b >> i) & Rep(0x01)) * 0xff);
    a = Xtime(a);
  }
  return r;
}
inline std::uint64_t RotlBytes(std::uint64_t b, int k) {
  return ((b << k) & Rep(std::uint8_t(0xff << k))) | ((b >> (8 - k)) & Rep(std::uint8_t((1 << k) - 1)));
}
inline std::uint64_t SubBytes(std::uint64_t x) {
  std::uint64_t x2 = GfMul(x, x), x3 = GfMul(x2, x), x6 = GfMul(x3, x3), x12 = GfMul(x6, x6),
                x15 = GfMul(x12, x3), x30 = GfMul(x15, x15), x60 = GfMul(x30, x30),
                x120 = GfMul(x60, x60), x126 = GfMul(x120, x6), x252 = GfMul(x126, x126),
                inv = GfMul(x252, x2);
  return inv ^ RotlBytes(inv, 1) ^ RotlBytes(inv, 2) ^ RotlBytes(inv, 3) ^ RotlBytes(inv, 4) ^
         Rep(0x63);
}
// Rotations of the bytes of each 32-bit column: byte r takes byte r + k.
inline std::uint64_t Rows1(std::uint64_t x) {
  return ((x >> 8) & 0x00ffffff00ffffffULL) | ((x << 24) & 0xff000000ff000000ULL);
}
inline std::uint64_t Rows2(std::uint64_t x) {
  return ((x >> 16) & 0x0000ffff0000ffffULL) | ((x << 16) & 0xffff0000ffff0000ULL);
}
inline std::uint64_t Rows3(std::uint64_t x) {
  return ((x >> 24) & 0x000000ff000000ffULL) | ((x << 8) & 0xffffff00ffffff00ULL);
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
    s.w[0] = SubBytes(s.w[0]);
    s.w[1] = SubBytes(s.w[1]);
    std::uint8_t a[16], t[16];
    std::memcpy(a, s.w, 16);
    // ShiftRows: row r of column c comes from column c + r.
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) t[r + 4 * c] = a[r + 4 * ((c + r) & 3)];
    std::memcpy(s.w, t, 16);
    for (auto& x : s.w) {
      std::uint64_t r1 = Rows1(x);
      x = Xtime(x ^ r1) ^ r1 ^ Rows2(x) ^ Rows3(x);
    }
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
