// The AES-round ciphers with AES-NI and SSSE3 (this file alone is compiled with -maes -mssse3;
// it runs only where the processor reports both).
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/common/crypto/aes_modes.h"

namespace veyra::crypto::aes_modes {

namespace {

struct Ops {
  using B = __m128i;
  static B Load(const std::byte* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
  static void Store(std::byte* p, B b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }
  static B Xor(B a, B b) { return _mm_xor_si128(a, b); }
  static B And(B a, B b) { return _mm_and_si128(a, b); }
  static B Zero() { return _mm_setzero_si128(); }
  static B Round(B s, B rk) { return _mm_aesenc_si128(s, rk); }
  static B PermH(B t) {
    return _mm_shuffle_epi8(t, _mm_setr_epi8(1, 6, 11, 12, 5, 10, 15, 0, 9, 14, 3, 4, 13, 2, 7, 8));
  }
};
using B = Ops::B;

#include "engine/common/crypto/aes_modes.inc"

}  // namespace

const Table* NiTableImpl() { return &kTable; }

}  // namespace veyra::crypto::aes_modes
