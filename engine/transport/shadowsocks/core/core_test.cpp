/*
 * Checks the password-to-key derivation against fixed hex values, and that PickCipher maps names
 * to the right cipher class. The class is found with dynamic_cast, since the Cipher interface has
 * only the wrapping calls; the salt or IV size then helps to tell which row was chosen.
 */
#include "engine/transport/shadowsocks/core/core.h"

#include <gtest/gtest.h>

#include "engine/common/crypto/kdf.h"
#include "engine/transport/socks5/test_stream.h"

namespace veyra::transport::shadowsocks::core {
namespace {

// Strips the spaces from the testing::Hex output so that it compares with plain hex strings.
std::string Hex(std::span<const std::byte> b) {
  auto s = testing::Hex(b);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

TEST(Kdf, EVPBytesToKeyValues) {
  EXPECT_EQ(Hex(Kdf("foobar", 16)), "3858f62230ac3c915f300c664312c63f");
  EXPECT_EQ(Hex(Kdf("foobar", 32)),
            "3858f62230ac3c915f300c664312c63f568378529614d22ddb49237d2f60bfdf");
  // Both lengths need two MD5 blocks, so the 24-byte key is the first 48 hex digits of the 32-byte
  // one.
  EXPECT_EQ(Hex(Kdf("foobar", 24)), Hex(Kdf("foobar", 32)).substr(0, 48));
  // An empty password is no error: the key is the MD5 of no input.
  EXPECT_EQ(Hex(Kdf("", 16)), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(PickCipher, NamesAliasesAndErrors) {
  // Every spelling of AES-256-GCM gives the AEAD with the derived 32-byte key.
  for (const char* n : {"aes-256-gcm", "AES-256-GCM", "aead_aes_256_gcm"}) {
    auto c = PickCipher(n, {}, "foobar");
    ASSERT_TRUE(c) << n;
    auto* a = dynamic_cast<const AeadCipher*>(c->get());
    ASSERT_NE(a, nullptr) << n;
    EXPECT_EQ(a->Key, Kdf("foobar", 32));
    EXPECT_EQ(a->Aead()->SaltSize(), 32u);
  }
  struct Case {
    const char* name;
    std::size_t ivOrSalt;  // 0: pass-through
    bool aead;
  };
  for (auto c : {Case{"dummy", 0, false}, Case{"Dummy", 0, false}, Case{"chacha20", 8, false},
                 Case{"chacha20-ietf", 12, false}, Case{"chacha20-ietf-poly1305", 32, true},
                 Case{"xchacha8-ietf-poly1305", 32, true}, Case{"aes-128-ccm", 16, true},
                 Case{"rc4-md5", 16, false}, Case{"xchacha20", 24, false}}) {
    auto p = PickCipher(c.name, {}, "pw");
    ASSERT_TRUE(p) << c.name;
    if (c.ivOrSalt == 0) {
      EXPECT_EQ(dynamic_cast<const AeadCipher*>(p->get()), nullptr);
      EXPECT_EQ(dynamic_cast<const StreamCipher*>(p->get()), nullptr);
    } else if (c.aead) {
      EXPECT_EQ(dynamic_cast<const AeadCipher*>(p->get())->Aead()->SaltSize(), c.ivOrSalt);
    } else {
      EXPECT_EQ(dynamic_cast<const StreamCipher*>(p->get())->Stream()->IVSize(), c.ivOrSalt);
    }
  }
  // CreateMethod knows "none", but PickCipher's pass-through is called "dummy".
  EXPECT_EQ(PickCipher("none", {}, "pw").error().Message(), "cipher not supported");
  // Only the length matters: 16 bytes are refused by a row that wants 32 and accepted by one that
  // wants 16.
  std::vector<std::byte> key16(16);
  EXPECT_EQ(PickCipher("AES-256-GCM", key16, "").error().Message(),
            "key size error: need 32 bytes");
  EXPECT_TRUE(PickCipher("AES-128-GCM", key16, ""));
}

}  // namespace
}  // namespace veyra::transport::shadowsocks::core
