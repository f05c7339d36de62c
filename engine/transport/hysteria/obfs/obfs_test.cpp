/*
 * Checks the salted format against a fixed packet, then its round trip and length limits, then how
 * the plain copy treats short buffers. A given salt makes the first case exact to the byte; the
 * second draws random salts, so it compares lengths and decoded payloads instead.
 */
#include "engine/transport/hysteria/obfs/obfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veyra::transport::hysteria::obfs {
namespace {

std::vector<std::byte> B(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()),
          reinterpret_cast<const std::byte*>(s.data()) + s.size()};
}

std::string Hex(std::span<const std::byte> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    // High nibble first, so 0x0f prints as "0f".
    s += d[static_cast<int>(x) >> 4];
    s += d[static_cast<int>(x) & 15];
  }
  return s;
}

// The vector of the protocol notes: key "AMOGUS", salt 00..0f, "hello, hysteria".
TEST(XPlus, KnownPacket) {
  XPlusObfuscator o(B("AMOGUS"));
  std::array<std::byte, 16> salt;
  for (int i = 0; i < 16; ++i) salt[i] = std::byte(i);
  std::vector<std::byte> out(64);
  const auto n = o.ObfuscateWithSalt(salt, B("hello, hysteria"), out);
  // 16 bytes of salt and 15 of text. In the hex below, the first 32 digits are the salt in the
  // clear and the other 30 the masked text.
  ASSERT_EQ(n, 31u);
  EXPECT_EQ(Hex({out.data(), n}), "000102030405060708090a0b0c0d0e0f59b794f8fbd673b824bb43703fc303");
  std::vector<std::byte> plain(64);
  ASSERT_EQ(o.Deobfuscate({out.data(), n}, plain), 15u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(plain.data()), 15), "hello, hysteria");
}

// The same payload twice: fresh salts, both 16 bytes longer, both decode.
TEST(XPlus, FreshSaltAndBounds) {
  XPlusObfuscator o(B("key"));
  const auto p = B("payload payload payload");
  std::vector<std::byte> a(100), b(100), plain(100);
  const auto na = o.Obfuscate(p, a), nb = o.Obfuscate(p, b);
  ASSERT_EQ(na, p.size() + 16);
  ASSERT_EQ(nb, p.size() + 16);
  // Equal payloads under different salts must give different packets; two random 16-byte salts
  // practically cannot coincide.
  EXPECT_NE(std::vector(a.begin(), a.begin() + na), std::vector(b.begin(), b.begin() + nb));
  for (auto* d : {&a, &b}) {
    ASSERT_EQ(o.Deobfuscate({d->data(), na}, plain), p.size());
    EXPECT_EQ(std::vector(plain.begin(), plain.begin() + p.size()), p);
  }
  // A bare salt and a too-small output are refused; so is an output that cannot hold it.
  EXPECT_EQ(o.Deobfuscate({a.data(), 16}, plain), 0u);
  EXPECT_EQ(o.Deobfuscate({a.data(), na}, std::span(plain).first(p.size() - 1)), 0u);
  // The payload is 23 bytes, so 39 are needed and 38 are offered.
  EXPECT_EQ(o.Obfuscate(p, std::span(a).first(p.size() + 15)), 0u);
}

TEST(Dummy, CopiesWhatFits) {
  DummyObfuscator o;
  const auto p = B("abcdef");
  std::vector<std::byte> out(4);
  EXPECT_EQ(o.Obfuscate(p, out), 4u);
  // The same four-byte output that truncates when sending is refused when receiving.
  EXPECT_EQ(o.Deobfuscate(p, out), 0u);
  std::vector<std::byte> big(6);
  EXPECT_EQ(o.Deobfuscate(p, big), 6u);
  EXPECT_EQ(big, p);
}

}  // namespace
}  // namespace veyra::transport::hysteria::obfs
