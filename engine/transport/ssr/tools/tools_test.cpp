/*
 * Pins the shared digests, checksums and generator to fixed values. The generator tests compare
 * the state words as well as the output, since both ends must arrive at the same sequence. Seq
 * fills a seed with bytes equal to their positions, so a wrong byte order shows up in the expected
 * words.
 */
#include "engine/transport/ssr/tools/tools.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::transport::ssr::tools {
namespace {

std::vector<std::byte> Seq(std::size_t n) {
  std::vector<std::byte> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = std::byte(i);
  return b;
}

std::string Hex(std::span<const std::byte> b) {
  std::string out;
  char d[3];
  for (auto x : b) {
    std::snprintf(d, sizeof d, "%02x", std::to_integer<unsigned>(x));
    out += d;
  }
  return out;
}

TEST(XorShift128Plus, StepsFromAPlainState) {
  XorShift128Plus g;
  g.s = {1, 2};
  // The output is the sum of the two new state words: 2 + 0x800043 = 0x800045.
  EXPECT_EQ(g.Next(), 0x800045u);
  EXPECT_EQ(g.s[0], 2u);
  EXPECT_EQ(g.s[1], 0x800043u);
  EXPECT_EQ(g.Next(), 0x2000104u);
}

TEST(XorShift128Plus, SeedsFromBytesAndLength) {
  XorShift128Plus g;
  g.InitFromBin(Seq(16));
  EXPECT_EQ(g.s[0], 0x0706050403020100u);
  EXPECT_EQ(g.s[1], 0x0F0E0D0C0B0A0908u);

  g.InitFromBinAndLength(Seq(16), 100);
  EXPECT_EQ(g.s[0], 0x4D162F0C79EDC37Bu);
  EXPECT_EQ(g.s[1], 0xDDED1ABA467F9C73u);

  // Only the first 16 bytes count; a short seed is zero-extended; the length keeps 16 bits.
  XorShift128Plus a, b;
  // 100 + 65536 is 0x10064, whose low 16 bits are 100 again.
  a.InitFromBinAndLength(Seq(40), 100 + 65536);
  b.InitFromBinAndLength(Seq(16), 100);
  EXPECT_EQ(a.s, b.s);
  auto shortSeed = Seq(5);
  a.InitFromBin(shortSeed);
  EXPECT_EQ(a.s[0], 0x0000000403020100u);
  EXPECT_EQ(a.s[1], 0u);
  EXPECT_EQ(shortSeed, Seq(5));
}

TEST(Digests, KnownValues) {
  EXPECT_EQ(Hex(HmacMD5({}, {})), "74e6f7298a9c2d168935f58c001bad88");
  // The explicit length 3 keeps the literal's terminating zero out of the key.
  auto key = std::as_bytes(std::span("key", 3));
  auto msg = std::as_bytes(std::span("The quick brown fox jumps over the lazy dog", 43));
  EXPECT_EQ(Hex(HmacSHA1(key, msg)), "de7c9b85b8b78aa6bc8a7a36f70a90701c9db4d9");
  EXPECT_EQ(Hex(MD5Sum({})), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Hex(SHA1Sum({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  auto abc = std::as_bytes(std::span("123456789", 9));
  EXPECT_EQ(CRC32(abc), 0xCBF43926u);
  // The low half is 1 plus the byte sum, 1 + 477 = 0x1DE.
  EXPECT_EQ(Adler32(abc), 0x091E01DEu);
}

}  // namespace
}  // namespace veyra::transport::ssr::tools
