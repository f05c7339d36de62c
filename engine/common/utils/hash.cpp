/*
 * Hashes text in two unrelated ways. MapHash and GlobalID give a fast 64-bit value that depends on
 * a per-process seed, so it has meaning only inside the running process. MakeHash gives the MD5 of
 * the content as a HashType, which converts to and from hex text and raw bytes and is the same in
 * every run.
 */
#include "engine/common/utils/hash.h"

#include <openssl/evp.h>

#include <cstring>
#include <random>

#include "engine/common/errors/gofmt.h"

namespace veyra::utils {

namespace {

std::uint64_t Seed() {
  // A function-local static is initialised once even with concurrent first callers, so all threads
  // hash with one seed.
  static const std::uint64_t seed = [] {
    std::random_device rd;
    std::uint64_t s = 0;
    while (s == 0) s = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return s;
  }();
  return seed;
}

// wyhash-style mixing of 64-bit words.
std::uint64_t Mix(std::uint64_t a, std::uint64_t b) {
  // Folds the high half of the 128-bit product into the low half, so the upper bits of the inputs
  // also affect the result.
  __uint128_t r = static_cast<__uint128_t>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::uint64_t MapHash(std::string_view s) {
  constexpr std::uint64_t p0 = 0xa0761d6478bd642fULL, p1 = 0xe7037ed1a0b428dbULL;
  std::uint64_t h = Seed() ^ p0;
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    // memcpy reads a word at any alignment.
    std::memcpy(&w, s.data() + i, 8);
    h = Mix(h ^ w, p1);
  }
  // Packs the remaining 0 to 7 bytes into one word, the first byte lowest: "ab" gives 0x6261.
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i + k < s.size(); ++k)
    tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[i + k])) << (8 * k);
  // The length separates texts whose tails pack alike, such as "a" and "a" followed by a zero
  // byte.
  return Mix(h ^ tail ^ s.size(), p1 ^ p0);
}

std::array<std::uint8_t, 8> GlobalID(std::string_view s) {
  std::uint64_t h = MapHash(s);
  std::array<std::uint8_t, 8> out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(h >> (8 * i));
  return out;
}

std::string HashType::String() const {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (auto b : d_) {
    out += d[b >> 4];
    out += d[b & 15];
  }
  return out;
}

Result<void> HashType::UnmarshalText(std::string_view text) {
  if (text.size() != 32) return Unexpected("invalid hash length");
  // Decoded into a local array so that a bad digit leaves the current hash unchanged.
  std::array<std::uint8_t, 16> out;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = Hex(text[2 * i]), lo = Hex(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Reports the first bad digit of the pair: "0g" at the start gives offset 1.
      std::size_t bad = hi < 0 ? 2 * i : 2 * i + 1;
      return Unexpected(Errorf("encoding/hex: invalid byte: U+%04X %q",
                               static_cast<unsigned>(static_cast<unsigned char>(text[bad])),
                               std::string(1, text[bad])));
    }
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  d_ = out;
  return {};
}

Result<void> HashType::UnmarshalBinary(std::span<const std::uint8_t> b) {
  if (b.size() != 16) return Unexpected("invalid hash length");
  std::copy(b.begin(), b.end(), d_.begin());
  return {};
}

// The all-zero value of a default-constructed hash counts as not set.
bool HashType::IsValid() const {
  for (auto b : d_)
    if (b) return true;
  return false;
}

HashType MakeHash(std::span<const std::byte> data) {
  std::array<std::uint8_t, 16> d{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_md5(), nullptr);
  return HashType(d);
}

HashType MakeHash(std::string_view data) {
  return MakeHash(std::as_bytes(std::span<const char>(data.data(), data.size())));
}

std::string MD5Hex(std::string_view data) { return MakeHash(data).String(); }

}  // namespace veyra::utils
