/*
 * Checks the keychain store through a panel client, once against a real Secret Service and once
 * with none reachable. The first test starts this binary again in a private session with a filter
 * that selects the child test, and judges it by exit code and output. The child signs in with one
 * client and loads with another, so the values must have travelled through the stores. The last
 * test breaks the bus address and expects the client's fields to remain.
 */
#include "app/account/secure_store.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "app/account/test_fixture.h"
#include "app/controller/testing/secret_service_child.h"

namespace veyra::app::account {
namespace {

using namespace testing;

// The Secret Service of a gnome-keyring-daemon in a private session bus: this binary again.
TEST(KeychainStore, SignInSurvivesInTheSecretService) {
  auto run = controller::testing::RunUnderSecretService("KeychainStoreChild.*", VEYRA_LSAN_DBUS, 60000);
  if (run.unavailable) PEER_UNAVAILABLE(*run.unavailable);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // A skipped test also exits with 0, so the output has to show that the child test really ran and
  // passed.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(KeychainStoreChild, SavedClearedAndNeverInThePreferences) {
  // In an ordinary run of the whole binary this test skips itself, as it needs the private
  // keyring.
  if (qEnvironmentVariableIsEmpty("VEYRA_KEYRING_CHILD")) GTEST_SKIP() << "run by KeychainStore";
  controller::KeychainCredentialStore keychain("veyra-test");
  KeychainSecureStore secure(keychain);
  // Each fixture has its own state, while the preferences and the keychain are shared: what `two`
  // knows later can only come from those.
  ClientFixture one, two;
  auto use = [&](ClientFixture& f) {
    PanelClientOptions o;
    o.state = &f.state;
    o.preferences = &one.preferences;  // one preferences file for both clients
    o.secrets = &secure;
    f.client = std::make_unique<PanelClient>(o);
  };
  use(one);
  use(two);
  Captured captured;
  one.client->setSignIn("TOKEN-SECRET", "AUTH-SECRET");
  AwaitVoid(one.client->saveCredentials());
  AwaitVoid(one.client->saveRememberedLogin("me@b.test", "pw-SECRET"));
  one.client->setLoginEmail("me@b.test");
  AwaitVoid(one.client->saveLoginEmail());
  AwaitVoid(two.client->loadCredentials());
  auto saved = Await(two.client->loadSavedLogin());
  const std::string out = captured.Stop();
  // The client reports store failures as log lines rather than to the caller, so the captured
  // output is searched as well.
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_EQ(two.client->token(), "TOKEN-SECRET");
  EXPECT_EQ(two.client->authData(), "AUTH-SECRET");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->email, "me@b.test");
  EXPECT_EQ(saved->password, "pw-SECRET");
  // The secrets belong in the keychain alone; a copy under the same keys in the preferences would
  // fail here.
  for (auto key : {kUserTokenKey, kAuthDataKey, kSavedPasswordKey})
    EXPECT_EQ(one.preferences.Read(key), std::nullopt) << key;

  AwaitVoid(two.client->clearUserData());
  for (auto key : {kUserTokenKey, kAuthDataKey, kSavedPasswordKey}) {
    auto left = Await(keychain.read(std::string(key)));
    // Tells three things apart: the await finished, the read succeeded, and the entry is absent. A
    // failing store would not pass for a cleared one.
    ASSERT_TRUE(left && *left) << key;
    EXPECT_EQ(**left, std::nullopt) << key;
  }
  EXPECT_EQ(one.preferences.Read(kSavedUsernameKey), std::nullopt);
  // The login email is meant to outlast the clearing, unlike the saved user name.
  EXPECT_EQ(one.preferences.Read(kLoginEmailKey), "me@b.test");
  // Removing what is not there succeeds.
  auto again = Await(keychain.remove(std::string(kUserTokenKey)));
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again);
}

// Without a Secret Service the load fails with its line and keeps the fields.
TEST(KeychainStore, WithoutASecretServiceTheFieldsStay) {
  const QByteArray saved = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  QTemporaryDir dir;
  // Names a socket that does not exist in a fresh directory, so connecting fails whatever the
  // machine runs.
  qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/none").toUtf8());
  controller::KeychainCredentialStore keychain("veyra-test");
  KeychainSecureStore secure(keychain);
  ClientFixture f;
  PanelClientOptions o;
  o.state = &f.state;
  o.preferences = &f.preferences;
  o.secrets = &secure;
  PanelClient client(o);
  // Fields are filled first, so a load that wiped them on failure would show below.
  client.setSignIn("t", "a");
  Captured captured;
  AwaitVoid(client.loadCredentials(), 30000);
  const std::string out = captured.Stop();
  // Null means that the variable was not set at all; it is then removed again, not set to an empty
  // value, for the tests that follow.
  if (saved.isNull())
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    qputenv("DBUS_SESSION_BUS_ADDRESS", saved);
  EXPECT_NE(out.find("Error loading credentials: "), std::string::npos) << out;
  EXPECT_EQ(client.token(), "t");
  EXPECT_EQ(client.authData(), "a");
}

}  // namespace
}  // namespace veyra::app::account
