#include "app/account/secure_store.h"

#include <gtest/gtest.h>

#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "app/account/test_fixture.h"

namespace veyra::app::account {
namespace {

using namespace testing;

// The Secret Service of a gnome-keyring-daemon in a private session bus, with a temporary HOME (a login keyring made with a test password):
// this binary again, under dbus-run-session.
TEST(KeychainStore, SignInSurvivesInTheSecretService) {
  const QString session = QStandardPaths::findExecutable("dbus-run-session");
  const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (session.isEmpty() || daemon.isEmpty())
    PEER_UNAVAILABLE("dbus-run-session or gnome-keyring-daemon is not installed");
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_RUNTIME_DIR", home.path());
  env.insert("VEYRA_KEYRING_CHILD", "1");
  env.insert("LSAN_OPTIONS", "suppressions=" VEYRA_LSAN_DBUS);
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  const QString script =
      "printf 'veyra-test' | '" + daemon + "' --unlock --components=secrets >/dev/null 2>&1 || exit 3; exec '" +
      QCoreApplication::applicationFilePath() + "' --gtest_filter=KeychainStoreChild.*";
  child.start(session, {"--", "/bin/sh", "-c", script});
  ASSERT_TRUE(child.waitForStarted(5000));
  SpinUntil([&] { return child.state() == QProcess::NotRunning; }, 60000);
  const std::string out = child.readAll().toStdString();
  if (child.exitCode() == 3) PEER_UNAVAILABLE("gnome-keyring-daemon did not start: " + out);
  EXPECT_EQ(child.exitCode(), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(KeychainStoreChild, SavedClearedAndNeverInThePreferences) {
  if (qEnvironmentVariableIsEmpty("VEYRA_KEYRING_CHILD")) GTEST_SKIP() << "run by KeychainStore";
  controller::KeychainCredentialStore keychain("veyra-test");
  KeychainSecureStore secure(keychain);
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
  EXPECT_EQ(out.find("Error"), std::string::npos) << out;
  EXPECT_EQ(two.client->token(), "TOKEN-SECRET");
  EXPECT_EQ(two.client->authData(), "AUTH-SECRET");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->email, "me@b.test");
  EXPECT_EQ(saved->password, "pw-SECRET");
  for (auto key : {kUserTokenKey, kAuthDataKey, kSavedPasswordKey})
    EXPECT_EQ(one.preferences.Read(key), std::nullopt) << key;

  AwaitVoid(two.client->clearUserData());
  for (auto key : {kUserTokenKey, kAuthDataKey, kSavedPasswordKey}) {
    auto left = Await(keychain.read(std::string(key)));
    ASSERT_TRUE(left && *left) << key;
    EXPECT_EQ(**left, std::nullopt) << key;
  }
  EXPECT_EQ(one.preferences.Read(kSavedUsernameKey), std::nullopt);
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
  qputenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir.path() + "/none").toUtf8());
  controller::KeychainCredentialStore keychain("veyra-test");
  KeychainSecureStore secure(keychain);
  ClientFixture f;
  PanelClientOptions o;
  o.state = &f.state;
  o.preferences = &f.preferences;
  o.secrets = &secure;
  PanelClient client(o);
  client.setSignIn("t", "a");
  Captured captured;
  AwaitVoid(client.loadCredentials(), 30000);
  const std::string out = captured.Stop();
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
