/*
 * Produces ChaCha key stream for any even number of rounds and derives HChaCha subkeys. The
 * constructor lays out constants, key, counter and nonce in a 16-word state; XorKeyStream takes
 * bytes from a buffered block and calls Refill when it is used up. Refill computes a block from
 * the state and then steps the counter, so a stream must be consumed in order.
 */
#include "engine/common/crypto/chacha.h"

#include <cstring>

namespace veyra::crypto {

namespace {

inline std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

inline std::uint32_t Load32(const std::byte* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

inline void Store32(std::byte* p, std::uint32_t v) {
  p[0] = std::byte(v);
  p[1] = std::byte(v >> 8);
  p[2] = std::byte(v >> 16);
  p[3] = std::byte(v >> 24);
}

inline void QuarterRound(std::uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = Rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = Rotl(x[b] ^ x[c], 7);
}

// Each pass runs a column round and a diagonal round, so `rounds` must be even: 7 would run 8.
void Rounds(std::uint32_t* x, int rounds) {
  for (int i = 0; i < rounds; i += 2) {
    QuarterRound(x, 0, 4, 8, 12);
    QuarterRound(x, 1, 5, 9, 13);
    QuarterRound(x, 2, 6, 10, 14);
    QuarterRound(x, 3, 7, 11, 15);
    QuarterRound(x, 0, 5, 10, 15);
    QuarterRound(x, 1, 6, 11, 12);
    QuarterRound(x, 2, 7, 8, 13);
    QuarterRound(x, 3, 4, 9, 14);
  }
}

constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

void InitState(std::array<std::uint32_t, 16>& s, std::span<const std::byte, 32> key) {
  for (int i = 0; i < 4; ++i) s[i] = kSigma[i];
  for (int i = 0; i < 8; ++i) s[4 + i] = Load32(key.data() + 4 * i);
}

}  // namespace

void ChaChaBlock(const std::array<std::uint32_t, 16>& state, int rounds, std::byte out[64]) {
  std::uint32_t x[16];
  std::memcpy(x, state.data(), sizeof x);
  Rounds(x, rounds);
  // Adding the input state back keeps the rounds from being run in reverse to recover the key.
  for (int i = 0; i < 16; ++i) Store32(out + 4 * i, x[i] + state[i]);
}

std::array<std::byte, 32> HChaCha(std::span<const std::byte, 32> key,
                                  std::span<const std::byte, 16> nonce, int rounds) {
  std::array<std::uint32_t, 16> s{};
  InitState(s, key);
  for (int i = 0; i < 4; ++i) s[12 + i] = Load32(nonce.data() + 4 * i);
  Rounds(s.data(), rounds);
  std::array<std::byte, 32> out{};
  // HChaCha skips that final addition and returns only words 0-3 and 12-15, the places where the
  // constants and the nonce went in.
  for (int i = 0; i < 4; ++i) Store32(out.data() + 4 * i, s[i]);
  for (int i = 0; i < 4; ++i) Store32(out.data() + 16 + 4 * i, s[12 + i]);
  return out;
}

ChaChaStream::ChaChaStream(std::span<const std::byte, 32> key, std::span<const std::byte> nonce,
                           int rounds, std::uint64_t counter)
    : ietf_(nonce.size() == 12), rounds_(rounds) {
  InitState(state_, key);
  if (ietf_) {
    state_[12] = static_cast<std::uint32_t>(counter);
    for (int i = 0; i < 3; ++i) state_[13 + i] = Load32(nonce.data() + 4 * i);
  } else {
    // Every nonce length but 12 lands here and eight bytes are read, so the nonce must hold at
    // least eight.
    state_[12] = static_cast<std::uint32_t>(counter);
    state_[13] = static_cast<std::uint32_t>(counter >> 32);
    state_[14] = Load32(nonce.data());
    state_[15] = Load32(nonce.data() + 4);
  }
}

void ChaChaStream::Refill() {
  ChaChaBlock(state_, rounds_, block_.data());
  // The carry goes into word 13 only in the 64-bit counter layout; with a 12-byte nonce that word
  // holds nonce bytes.
  if (++state_[12] == 0 && !ietf_) ++state_[13];
  used_ = 0;
}

void ChaChaStream::XorKeyStream(std::span<std::byte> data) {
  std::size_t i = 0;
  while (i < data.size()) {
    // used_ starts at 64, so the first call computes a block. Unused bytes stay for the next call.
    if (used_ == 64) Refill();
    std::size_t n = std::min(data.size() - i, 64 - used_);
    for (std::size_t k = 0; k < n; ++k) data[i + k] ^= block_[used_ + k];
    used_ += n;
    i += n;
  }
}

}  // namespace veyra::crypto
