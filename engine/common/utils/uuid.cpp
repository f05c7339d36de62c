/*
 * Creates, parses and prints 16-byte UUIDs. The v4 and v6 generators take random bytes from
 * FastRandom, while v5 derives its bytes from a SHA-1 of namespace and name, so equal input gives
 * an equal UUID. UUIDMap ties the parts together: it tries Parse first and falls back to v5 for
 * other text. The v6 generator shares its last time stamp between threads under a mutex.
 */
#include "engine/common/utils/uuid.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <random>

namespace veyra::utils {

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::uint64_t FastSeed() {
  // One generator per thread, so no lock is needed.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

void FastRandom(std::uint8_t* buf, std::size_t n) {
  std::uint64_t v = FastSeed();
  std::size_t i = 0;
  while (i < n) {
    v = (v ^ 0xa0761d6478bd642fULL) * 0xe7037ed1a0b428dbULL;
    std::size_t k = std::min<std::size_t>(8, n - i);
    // The bytes are XORed into the buffer, so its earlier content affects the result; the callers
    // here pass zeroed bytes.
    for (std::size_t j = 0; j < k; ++j) buf[i + j] ^= static_cast<std::uint8_t>(v >> (8 * j));
    i += k;
    // Multiplication carries only upwards, so swapping the halves lets the high bits influence the
    // low ones in the next round.
    v = (v >> 32) | (v << 32);
  }
}

std::optional<UUID> UUID::Parse(std::string_view s) {
  // The prefix has 9 characters: 45 is 9 + 36 and 41 is 9 + 32. Braces add 2, giving 38 and 34.
  if (s.size() == 45 || s.size() == 41) {
    if (s.substr(0, 9) != "urn:uuid:") return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38 || s.size() == 34) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, s.size() - 2);
  }
  std::array<std::uint8_t, 16> b{};
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
    std::string compact;
    for (char c : s)
      if (c != '-') compact += c;
    // A hyphen outside the four fixed places leaves fewer than 32 digits.
    if (compact.size() != 32) return std::nullopt;
    // Recurses once only, since 32 characters match none of the branches above.
    return Parse(compact);
  }
  if (s.size() != 32) return std::nullopt;
  for (int i = 0; i < 16; ++i) {
    int hi = Hex(s[2 * i]), lo = Hex(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return UUID(b);
}

bool UUID::IsNil() const {
  for (auto x : b_)
    if (x) return false;
  return true;
}

std::string UUID::String() const {
  static const char* d = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += d[b_[i] >> 4];
    out += d[b_[i] & 15];
  }
  return out;
}

UUID NewUUIDV4() {
  std::array<std::uint8_t, 16> b{};
  FastRandom(b.data(), b.size());
  // The high four bits hold the version, and the top two bits of byte 8 the variant 10: 0xAB
  // becomes 0x4B here, and 0xFF becomes 0xBF there.
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return UUID(b);
}

UUID NewUUIDV5(const UUID& ns, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  EVP_DigestUpdate(ctx, ns.Bytes().data(), 16);
  EVP_DigestUpdate(ctx, name.data(), name.size());
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::array<std::uint8_t, 16> b;
  // SHA-1 gives 20 bytes; the first 16 are kept.
  std::memcpy(b.data(), md, 16);
  b[6] = (b[6] & 0x0F) | 0x50;
  b[8] = (b[8] & 0x3F) | 0x80;
  return UUID(b);
}

UUID NewUUIDV6() {
  // 60-bit count of 100 ns intervals since 1582-10-15, most significant bits first.
  static std::mutex mu;
  static std::uint64_t last = 0;
  // Drawn once per process and cut to the 14 bits the layout has room for.
  static std::uint16_t clockSeq = [] {
    std::uint8_t r[2] = {};
    FastRandom(r, 2);
    return static_cast<std::uint16_t>((r[0] << 8 | r[1]) & 0x3FFF);
  }();
  constexpr std::uint64_t kEpochOffset = 122192928000000000ULL;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::uint64_t ts =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100) +
      kEpochOffset;
  std::uint16_t seq;
  {
    std::lock_guard lock(mu);
    // Keeps stamps strictly increasing when two calls share a tick or the clock steps back: with
    // last at 500, a reading of 498 becomes 501.
    if (ts <= last) {
      ts = last + 1;
    }
    last = ts;
    seq = clockSeq;
  }
  std::array<std::uint8_t, 16> b{};
  // For ts 0x123456789ABCDEF the first six bytes are 12 34 56 78 9A BC, then 6D with the version
  // in front, then EF. With the high bits first, comparing bytes compares times.
  std::uint64_t hi = ts >> 12;  // 48 bits
  for (int i = 0; i < 6; ++i) b[i] = static_cast<std::uint8_t>(hi >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x60 | ((ts >> 8) & 0x0F));
  b[7] = static_cast<std::uint8_t>(ts);
  b[8] = static_cast<std::uint8_t>(0x80 | ((seq >> 8) & 0x3F));
  b[9] = static_cast<std::uint8_t>(seq);
  FastRandom(b.data() + 10, 6);
  return UUID(b);
}

Result<UUID> UUIDMap(std::string_view s) {
  // Text that does not parse is a name, not an error, so no input fails here.
  if (auto u = UUID::Parse(s)) return *u;
  return NewUUIDV5(UUID(), s);
}

}  // namespace veyra::utils
