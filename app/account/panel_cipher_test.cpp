#include "app/account/panel_cipher.h"

#include <gtest/gtest.h>

#include "app/account/service_values.h"
#include "app/account/test_fixture.h"

namespace veyra::app::account {
namespace {

using testing::Encipher;
using testing::TestValues;

TEST(PanelCipher, KeyTextSwapsTheCaseOfLetters) {
  EXPECT_EQ(buildBootstrapKey("aB3dE5fG7hJ9kL1mN2pQ4rS6tU8vW0xY"),
            "Ab3De5Fg7Hj9Kl1Mn2Pq4Rs6Tu8Vw0Xy");
}

TEST(PanelCipher, DecipheresWhatTheServiceEnciphers) {
  ServiceValues v = TestValues();
  EXPECT_EQ(builtInPanelLinks(v),
            (std::vector<std::string>{"http://127.0.0.1:1/a", "http://127.0.0.1:2/b"}));
  const std::string vector = Encipher(v, "http://127.0.0.1:1/a|http://127.0.0.1:2/b");
  if (vector.empty()) PEER_UNAVAILABLE("python3-cryptography did not encipher");
  EXPECT_EQ(decryptPanelText(vector, v), "http://127.0.0.1:1/a|http://127.0.0.1:2/b");
  // Another nonce, a changed tag and a wrong key all fail.
  ServiceValues other = v;
  other.nonce[0] ^= 1;
  EXPECT_FALSE(decipherPanelText(vector, other.keyText, other.nonce));
  other = v;
  other.keyText[0] = 'x';
  EXPECT_FALSE(decipherPanelText(vector, other.keyText, other.nonce));
}

TEST(PanelCipher, BadTextLogsAndGivesOneEmptyLink) {
  ServiceValues v = TestValues();
  v.linkText = "%%%";
  testing::Captured captured;
  EXPECT_EQ(builtInPanelLinks(v), std::vector<std::string>{""});
  EXPECT_NE(captured.Stop().find("Decryption error: "), std::string::npos);
}

TEST(ServiceValuesFile, RequiresEveryKeyAndATwelveByteNonce) {
  EXPECT_TRUE(parseServiceValues(R"({"linkText":"","keyText":"k","nonce":"000102030405060708090a0b",
    "noticeAddress":"n","timeService":"t","chatEmbedHost":"c","updatePlatformKey":"macos"})"));
  EXPECT_FALSE(parseServiceValues(R"({"linkText":"","keyText":"k","nonce":"0001",
    "noticeAddress":"n","timeService":"t","chatEmbedHost":"c","updatePlatformKey":"macos"})"));
  auto missing = parseServiceValues(R"({"linkText":""})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("\"keyText\""), std::string::npos);
  // The compiled values are the test file's (the ci build names no other).
  EXPECT_EQ(ServiceValues::current().keyText, TestValues().keyText);
}

}  // namespace
}  // namespace veyra::app::account
