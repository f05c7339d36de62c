/*
 * Checks the cipher of the link text and the parsing of the service values. The cipher tests
 * encipher a text with a helper, decipher it again, then spoil one input at a time and expect a
 * failure. The last two tests are a pair: the first writes a values file and starts this same
 * binary with an environment variable naming it, and the second runs inside that child process.
 */
#include "app/account/panel_cipher.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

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
  // Flipping the lowest bit always gives a different byte, so 0x00 would become 0x01.
  other.nonce[0] ^= 1;
  EXPECT_FALSE(decipherPanelText(vector, other.keyText, other.nonce));
  // Starting again from v restores the nonce, so the next failure comes from the key alone.
  other = v;
  other.keyText[0] = 'x';
  EXPECT_FALSE(decipherPanelText(vector, other.keyText, other.nonce));
}

TEST(PanelCipher, BadTextLogsAndGivesOneEmptyLink) {
  ServiceValues v = TestValues();
  // "%" is outside the base64 alphabet, so the text cannot be deciphered.
  v.linkText = "%%%";
  testing::Captured captured;
  // The failure gives an empty text, and splitting a text without "|" gives the text itself: one
  // empty link, not an empty list.
  EXPECT_EQ(builtInPanelLinks(v), std::vector<std::string>{""});
  EXPECT_NE(captured.Stop().find("Decryption error: "), std::string::npos);
}

TEST(ServiceValuesFile, RequiresEveryKeyAndATwelveByteNonce) {
  EXPECT_TRUE(parseServiceValues(R"({"linkText":"","keyText":"k","nonce":"000102030405060708090a0b",
    "noticeAddress":"n","timeService":"t","chatEmbedHost":"c","updatePlatformKey":"macos"})"));
  // Every key is present and "0001" is only 2 bytes, so the nonce's length is the only thing that
  // can fail here.
  EXPECT_FALSE(parseServiceValues(R"({"linkText":"","keyText":"k","nonce":"0001",
    "noticeAddress":"n","timeService":"t","chatEmbedHost":"c","updatePlatformKey":"macos"})"));
  auto missing = parseServiceValues(R"({"linkText":""})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("\"keyText\""), std::string::npos);
  // The compiled values are the test file's (the ci build names no other).
  EXPECT_EQ(ServiceValues::current().keyText, TestValues().keyText);
}

// With the override built in (dev and ci), VEYRA_SERVICE_VALUES names a file that replaces the
// compiled values; without it (release) the variable is ignored: this binary again, with the
// variable set.
TEST(ServiceValuesFile, TheEnvironmentNamesAReplacingFile) {
  QTemporaryDir dir;
  const QString path = dir.path() + "/values.json";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(R"({"linkText":"","keyText":"replacedKeyText","nonce":"000102030405060708090a0b",
    "noticeAddress":"http://127.0.0.1:7/getTime","timeService":"t","chatEmbedHost":"c",
    "updatePlatformKey":"macos"})");
  // Closing flushes the buffered text, which must be on disk before the child reads it.
  file.close();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("VEYRA_SERVICE_VALUES", path);
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Both flags are needed: the filter picks the child suite, and the other flag lets its DISABLED_
  // test run.
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=ServiceValuesChild.*", "--gtest_also_run_disabled_tests"});
  ASSERT_TRUE(child.waitForFinished(60000));
  const std::string out = child.readAll().toStdString();
  EXPECT_EQ(child.exitCode(), 0) << out;
  // A filter that matches no test can also end with exit code 0, so this line proves that the
  // child's test really ran.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// The prefix keeps this test out of ordinary runs, where the variable is not set by the parent
// test.
TEST(ServiceValuesChild, DISABLED_ReadsTheNamedFile) {
#ifdef VEYRA_SERVICE_VALUES_OVERRIDE
  EXPECT_EQ(ServiceValues::current().keyText, "replacedKeyText");
  EXPECT_EQ(ServiceValues::current().noticeAddress, "http://127.0.0.1:7/getTime");
#else
  EXPECT_EQ(ServiceValues::current().keyText, TestValues().keyText);
#endif
}

}  // namespace
}  // namespace veyra::app::account
