// The external controller as the App opens it: the secret from the Secret Service (a
// gnome-keyring-daemon on a private session bus, temporary HOME), the same after a restart, and
// the real veyraCore's controller on 127.0.0.1:9090 answering only with it.
#include <QCoreApplication>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <regex>

#include "app/controller/config_builder.h"
#include "app/controller/controller_secret.h"
#include "app/controller/preferences_store.h"
#include "app/controller/testing/secret_service_child.h"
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
  // The body goes to /dev/null and -s silences progress and errors, so the output is just the
  // three digits from -w; this matters because Shell merges stderr into the same string. `header`
  // is pasted into the command as it stands, so the caller does the shell quoting.
  return Shell("curl -s -o /dev/null --max-time 5 -w '%{http_code}' " + header +
               " http://127.0.0.1:9090/version")
      .out;
}

TEST(ControllerSecretE2E, OpenControllerAnswersOnlyWithTheStoredSecret) {
  if (QStandardPaths::findExecutable("curl").isEmpty()) PEER_UNAVAILABLE("curl is not installed");
  auto run = app::controller::testing::RunUnderSecretService("ControllerSecretChild.*", VEYRA_LSAN_DBUS);
  if (run.unavailable) PEER_UNAVAILABLE(*run.unavailable);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // The exit code alone is not enough: gtest also returns 0 when a test is skipped or the filter
  // matches none, and then prints a passed count of 0.
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(ControllerSecretChild, SentWhileOpenKeptAcrossRunsAndNeverWritten) {
  // Without the variable, as in a plain run of the whole binary, the test skips before it touches
  // any keyring.
  if (qEnvironmentVariableIsEmpty("VEYRA_KEYRING_CHILD"))
    GTEST_SKIP() << "run by ControllerSecretE2E";
  std::vector<std::string> logs;
  app::model::SetAppLogSink([&](const app::model::Log& l) { logs.push_back(l.payload.value_or("")); });
  KeychainCredentialStore keychain("veyra-test");
  const std::string secret = ControllerSecret(&keychain).get();
  // regex_match covers the whole string, so exactly 64 lowercase hex digits pass. That also leaves
  // no quote character to break the curl command below.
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
  // Accept creates the reader that Call takes replies from, so it has to come first.
  ASSERT_TRUE(app.Accept()) << app.Err();
  EXPECT_EQ(app.Call(M::startLog, "", false), Json(true));
  EXPECT_EQ(app.Call(M::initVorne, app.Home().string(), false), Json(true));
  // The parameters travel as JSON text inside a JSON string, hence the dump wrapped in Json again.
  EXPECT_EQ(app.Call(M::updateConfig, Json(sent.dump())), Json(""));
  EXPECT_EQ(app.Call(M::startListener, "", false), Json(true));
  // A 401 also proves that the controller is already listening; a closed port would give "000".
  EXPECT_EQ(VersionStatus(), "401");
  EXPECT_EQ(VersionStatus("-H 'Authorization: Bearer " + secret + "'"), "200");
  // A token of the right length and alphabet but another value, so the refusal depends on the
  // value, not the format.
  EXPECT_EQ(VersionStatus("-H 'Authorization: Bearer " + std::string(64, '0') + "'"), "401");

  // Closed: no address, no secret, nothing listening.
  config.patchVorneConfig.externalController = app::model::ExternalControllerStatus::close;
  const Json closed =
      app::model::updateConfigJson(app::controller::buildUpdateConfigParams(config, "1.0.0", false, secret));
  EXPECT_EQ(closed["config"]["external-controller"], "");
  EXPECT_FALSE(closed["config"].contains("secret"));
  // This goes to the same running engine, so the open controller has to shut without a restart.
  EXPECT_EQ(app.Call(M::updateConfig, Json(closed.dump())), Json(""));
  EXPECT_EQ(VersionStatus(), "000");

  // Neither the preferences file nor any log holds it.
  QTemporaryDir dir;
  app::controller::PreferencesStore prefs((dir.path() + "/prefs.json").toStdString());
  app::model::JsonContext ctx;
  ctx.credentials = &keychain;
  // A failed save must stop here, since a missing file reads as empty and would pass the search
  // below.
  ASSERT_TRUE(app::model::saveConfig(prefs, config, ctx));
  EXPECT_EQ(ReadFile(prefs.path()).find(secret), std::string::npos);
  for (const auto& line : logs) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  EXPECT_EQ(app.Out().find(secret), std::string::npos);
  EXPECT_EQ(app.Err().find(secret), std::string::npos);
  keychain.Remove(app::controller::kControllerSecretKey);
  // The sink's lambda holds a reference to the local `logs`, so it is detached before that vector
  // goes away.
  app::model::SetAppLogSink(nullptr);
}

}  // namespace
}  // namespace veyra::e2e

int main(int argc, char** argv) {
  QCoreApplication qt(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
