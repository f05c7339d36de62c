// The external controller as the App opens it: the secret from the Secret Service (a
// gnome-keyring-daemon on a private session bus, temporary HOME), the same after a restart, and
// the real veyraCore's controller on 127.0.0.1:9090 answering only with it.
#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <regex>

#include "app/controller/config_builder.h"
#include "app/controller/controller_secret.h"
#include "app/controller/preferences_store.h"
#include "app/model/preferences.h"
#include "app/model/utils.h"
#include "tests/e2e/app_bridge/app_harness.h"
#include "tests/support/ci.h"
#include "tests/support/nginx.h"

namespace veyra::e2e {
namespace {

using M = app::model::ActionMethod;
using app::controller::ControllerSecret;
using app::controller::KeychainCredentialStore;

// curl's status for GET /version on the controller ("000" when nothing answers).
std::string VersionStatus(const std::string& header = "") {
  return Shell("curl -s -o /dev/null --max-time 5 -w '%{http_code}' " + header +
               " http://127.0.0.1:9090/version")
      .out;
}

TEST(ControllerSecretE2E, OpenControllerAnswersOnlyWithTheStoredSecret) {
  const QString session = QStandardPaths::findExecutable("dbus-run-session");
  const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (session.isEmpty() || daemon.isEmpty() || QStandardPaths::findExecutable("curl").isEmpty())
    PEER_UNAVAILABLE("dbus-run-session, gnome-keyring-daemon or curl is not installed");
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
  const QString script = "printf 'veyra-test' | '" + daemon +
                         "' --unlock --components=secrets >/dev/null 2>&1 || exit 3; exec '" +
                         QCoreApplication::applicationFilePath() +
                         "' --gtest_filter=ControllerSecretChild.*";
  child.start(session, {"--", "/bin/sh", "-c", script});
  ASSERT_TRUE(child.waitForStarted(5000));
  ASSERT_TRUE(child.waitForFinished(120000));
  const std::string out = child.readAll().toStdString();
  if (child.exitCode() == 3) PEER_UNAVAILABLE("gnome-keyring-daemon did not start: " + out);
  EXPECT_EQ(child.exitCode(), 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(ControllerSecretChild, SentWhileOpenKeptAcrossRunsAndNeverWritten) {
  if (qEnvironmentVariableIsEmpty("VEYRA_KEYRING_CHILD"))
    GTEST_SKIP() << "run by ControllerSecretE2E";
  std::vector<std::string> logs;
  app::model::SetAppLogSink([&](const app::model::Log& l) { logs.push_back(l.payload.value_or("")); });
  KeychainCredentialStore keychain("veyra-test");
  const std::string secret = ControllerSecret(&keychain).get();
  ASSERT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  EXPECT_EQ(ControllerSecret(&keychain).get(), secret);  // the next run reads it back

  const int mixed = testing::FreePort();
  auto config = app::model::copyWith(app::model::defaultConfig(), [&](app::model::Config& c) {
    c.patchVorneConfig.mixedPort = mixed;
    c.patchVorneConfig.externalController = app::model::ExternalControllerStatus::open;
  });
  const Json sent =
      app::model::updateConfigJson(app::controller::buildUpdateConfigParams(config, "1.0.0", false, secret));
  EXPECT_EQ(sent["config"]["external-controller"], "127.0.0.1:9090");
  EXPECT_EQ(sent["config"]["secret"], secret);

  App app;
  ASSERT_TRUE(app.Accept()) << app.Err();
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  EXPECT_EQ(app.Call(M::updateConfig, Json(sent.dump())), Json(""));
  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  EXPECT_EQ(VersionStatus(), "401");
  EXPECT_EQ(VersionStatus("-H 'Authorization: Bearer " + secret + "'"), "200");
  EXPECT_EQ(VersionStatus("-H 'Authorization: Bearer " + std::string(64, '0') + "'"), "401");

  // Closed: no address, no secret, nothing listening.
  config.patchVorneConfig.externalController = app::model::ExternalControllerStatus::close;
  const Json closed =
      app::model::updateConfigJson(app::controller::buildUpdateConfigParams(config, "1.0.0", false, secret));
  EXPECT_EQ(closed["config"]["external-controller"], "");
  EXPECT_FALSE(closed["config"].contains("secret"));
  EXPECT_EQ(app.Call(M::updateConfig, Json(closed.dump())), Json(""));
  EXPECT_EQ(VersionStatus(), "000");

  // Neither the preferences file nor any log holds it.
  QTemporaryDir dir;
  app::controller::PreferencesStore prefs((dir.path() + "/prefs.json").toStdString());
  app::model::JsonContext ctx;
  ctx.credentials = &keychain;
  ASSERT_TRUE(app::model::saveConfig(prefs, config, ctx));
  EXPECT_EQ(ReadFile(prefs.path()).find(secret), std::string::npos);
  for (const auto& line : logs) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_EQ(app.Out().find(secret), std::string::npos);
  EXPECT_EQ(app.Err().find(secret), std::string::npos);
  keychain.Remove(app::controller::kControllerSecretKey);
  app::model::SetAppLogSink(nullptr);
}

}  // namespace
}  // namespace veyra::e2e

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
