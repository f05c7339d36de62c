/*
 * Wraps OpenSSL hashes and zlib checksums over byte spans, and runs a xorshift128+ generator. The
 * hash functions share two helpers that fill a buffer of the largest digest size and cut it to the
 * real length. The generator's state is all in s, so equal seeds give equal sequences.
 */
#include "engine/transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <zlib.h>

#include <cstring>

namespace veyra::transport::ssr::tools {

namespace {

std::vector<std::byte> Hmac(const EVP_MD* md, std::span<const std::byte> key,
                            std::span<const std::byte> data) {
  std::vector<std::byte> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  static const unsigned char kEmpty = 0;
  // An empty span may hold a null pointer, so kEmpty supplies a valid address; the length stays 0
  // and its byte is not read.
  HMAC(md, key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data()),
       int(key.size()),
       data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &n);
  out.resize(n);
  return out;
}

std::vector<std::byte> Digest(const EVP_MD* md, std::span<const std::byte> data) {
  std::vector<std::byte> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &n, md,
             nullptr);
  out.resize(n);
  return out;
}

}  // namespace

std::vector<std::byte> HmacMD5(std::span<const std::byte> key, std::span<const std::byte> data) {
  return Hmac(EVP_md5(), key, data);
}
std::vector<std::byte> HmacSHA1(std::span<const std::byte> key, std::span<const std::byte> data) {
  return Hmac(EVP_sha1(), key, data);
}
std::vector<std::byte> MD5Sum(std::span<const std::byte> data) { return Digest(EVP_md5(), data); }
std::vector<std::byte> SHA1Sum(std::span<const std::byte> data) { return Digest(EVP_sha1(), data); }

// prev is the running value: passing the last result continues the checksum over the next chunk.
std::uint32_t CRC32(std::span<const std::byte> data, std::uint32_t prev) {
  return std::uint32_t(crc32_z(prev, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}
std::uint32_t Adler32(std::span<const std::byte> data, std::uint32_t prev) {
  return std::uint32_t(adler32_z(prev, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

// An all-zero state yields only zeros; from s = {1, 0} the call returns 0x800041 and leaves {0,
// 0x800041}.
std::uint64_t XorShift128Plus::Next() {
  std::uint64_t x = s[0];
  const std::uint64_t y = s[1];
  s[0] = y;
  x ^= x << 23;
  x ^= y ^ (x >> 17) ^ (y >> 26);
  s[1] = x;
  return x + y;
}

namespace {
std::uint64_t LoadLE64(const std::byte* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= std::to_integer<std::uint64_t>(p[i]) << (8 * i);
  return v;
}
}  // namespace

void XorShift128Plus::InitFromBin(std::span<const std::byte> seed) {
  std::byte b[16]{};
  // A shorter seed leaves zeros in the tail; bytes past the sixteenth are ignored.
  std::memcpy(b, seed.data(), std::min<std::size_t>(16, seed.size()));
  s[0] = LoadLE64(b);
  s[1] = LoadLE64(b + 8);
}

void XorShift128Plus::InitFromBinAndLength(std::span<const std::byte> seed, std::size_t length) {
  std::byte b[16]{};
  std::memcpy(b, seed.data(), std::min<std::size_t>(16, seed.size()));
  // The length replaces the first two seed bytes, low byte first: 0x1234 stores 0x34 then 0x12,
  // and 65536 acts like 0.
  b[0] = std::byte(length & 0xFF);
  b[1] = std::byte((length >> 8) & 0xFF);
  InitFromBin(b);
  // The four dropped outputs are part of the scheme; another count would shift every later value.
  for (int i = 0; i < 4; ++i) Next();
}

}  // namespace veyra::transport::ssr::tools
