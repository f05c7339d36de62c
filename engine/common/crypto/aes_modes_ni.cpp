// The AES-round ciphers with AES-NI and SSSE3; they run only where the processor reports both.
// Only the code of this file is built for those instructions (a target pragma after the
// headers, not a flag for the whole file), so no inline function of a shared header gets an
// AES-NI copy that the linker could pick for the rest of the program.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "engine/common/crypto/aes_modes.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("aes,ssse3"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("aes,ssse3")
#endif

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

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
