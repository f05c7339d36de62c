#include "engine/transport/wireguard/noise.h"

#include <gtest/gtest.h>

#include <string>

namespace veyra::transport::wireguard {
namespace {

std::string Hex(Bytes b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

Key FromHex(std::string_view h) {
  Key k{};
  for (std::size_t i = 0; i < 32; ++i) k[i] = std::stoi(std::string(h.substr(2 * i, 2)), nullptr, 16);
  return k;
}

// RFC 7693's BLAKE2s-256 vector.
TEST(Noise, HashMatchesPublishedVector) {
  EXPECT_EQ(Hex(Hash({AsBytes("a"), AsBytes("bc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// RFC 7748's X25519 vectors: both public keys and the shared secret.
TEST(Noise, X25519MatchesPublishedVector) {
  const Key a = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const Key b = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(PublicKey(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(Hex(PublicKey(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto s = SharedSecret(a, PublicKey(b));
  ASSERT_TRUE(s);
  EXPECT_EQ(Hex(*s), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives the zero secret, which the handshake refuses.
  EXPECT_FALSE(SharedSecret(a, Key{}));
}

// The KDF outputs are the HMAC chain; the first output does not depend on how many follow.
TEST(Noise, KdfChain) {
  const Key key = Hash({AsBytes("k")});
  Key one, t1, t2, u1, u2, u3;
  Kdf(key, AsBytes("in"), &one);
  Kdf(key, AsBytes("in"), &t1, &t2);
  Kdf(key, AsBytes("in"), &u1, &u2, &u3);
  EXPECT_EQ(one, t1);
  EXPECT_EQ(t2, u2);
  const std::uint8_t b1 = 1;
  const Key prk = Hmac(key, {AsBytes("in")});
  EXPECT_EQ(t1, Hmac(prk, {Bytes(&b1, 1)}));
  EXPECT_NE(u3, u2);
}

TEST(Noise, AeadRoundTripsAndRejectsTampering) {
  const Key k = Hash({AsBytes("key")});
  const std::string msg = "hello wireguard";
  std::vector<std::uint8_t> sealed(msg.size() + 16), opened(msg.size());
  Seal(k, 7, AsBytes(msg), AsBytes("ad"), sealed);
  ASSERT_TRUE(Open(k, 7, sealed, AsBytes("ad"), opened));
  EXPECT_EQ(std::string(opened.begin(), opened.end()), msg);
  EXPECT_FALSE(Open(k, 8, sealed, AsBytes("ad"), opened));  // another counter
  EXPECT_FALSE(Open(k, 7, sealed, AsBytes("da"), opened));  // another AD
  // The session cipher is the same construction with no AD.
  TransportCipher c(k, k);
  std::vector<std::uint8_t> sealed2(msg.size() + 16), plain(msg.size() + 16);
  c.Seal(7, AsBytes(msg), sealed2);
  Seal(k, 7, AsBytes(msg), {}, plain);
  EXPECT_EQ(sealed2, plain);
  EXPECT_TRUE(c.Open(7, sealed2, opened));

  std::uint8_t nonce[24] = {1};
  std::vector<std::uint8_t> x(msg.size() + 16);
  XSeal(k, nonce, AsBytes(msg), AsBytes("ad"), x);
  ASSERT_TRUE(XOpen(k, nonce, x, AsBytes("ad"), opened));
  x[0] ^= 1;
  EXPECT_FALSE(XOpen(k, nonce, x, AsBytes("ad"), opened));
}

TEST(Noise, Tai64nIsBigEndianWithTheEpochOffset) {
  const auto t = Tai64n(1'000'000'000LL * 5 + 7);
  EXPECT_EQ(Hex(t), "400000000000000500000007");
}

}  // namespace
}  // namespace veyra::transport::wireguard
