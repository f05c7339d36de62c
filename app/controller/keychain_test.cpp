#include <gtest/gtest.h>
#include <signal.h>

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include "app/controller/preferences_store.h"
#include "tests/support/ci.h"

namespace veyra::app::controller {
namespace {

// A private session bus with an unlocked keyring daemon serving the Secret Service on it.
TEST(Keychain, SecretsRoundTripThroughTheSecretService) {
  QTemporaryDir home;
  QProcess bus;
  bus.start("dbus-daemon", {"--session", "--nofork", "--print-address=1", "--nopidfile"});
  std::string why;
  if (!bus.waitForStarted(5000) || !bus.waitForReadyRead(5000)) why = "dbus-daemon did not start";
  QByteArray address = bus.readLine().trimmed();
  QProcess keyring;
  if (why.empty()) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(address));
    env.insert("HOME", home.path());
    env.insert("XDG_DATA_HOME", home.path() + "/data");
    keyring.setProcessEnvironment(env);
    keyring.start("gnome-keyring-daemon",
                  {"--foreground", "--unlock", "--components=secrets"});
    if (!keyring.waitForStarted(5000)) why = "gnome-keyring-daemon did not start";
    keyring.write("test-password");
    keyring.closeWriteChannel();
  }
  if (!why.empty()) {
    if (veyra::testing::InCI()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);

  KeychainCredentialStore store("veyra-test");
  // The daemon registers its name shortly after starting; the first write waits for it.
  store.Write("veyra.dav.password", "pa55word");
  EXPECT_EQ(store.Read("veyra.dav.password"), "pa55word");
  // Kept by the keyring daemon (in its encrypted keyring), not in a fallback file.
  EXPECT_FALSE(QDir(home.path() + "/data/keyrings").entryList(QDir::Files).isEmpty());
  store.Remove("veyra.dav.password");
  EXPECT_EQ(store.Read("veyra.dav.password"), std::nullopt);

  keyring.kill();
  keyring.waitForFinished();
  bus.kill();
  bus.waitForFinished();
}

}  // namespace
}  // namespace veyra::app::controller
