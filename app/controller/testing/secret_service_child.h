// Runs this test binary again, its cases `filter` only, under dbus-run-session with a
// gnome-keyring-daemon unlocked on that private bus (a login keyring with a test password) and a
// temporary HOME: the Secret Service the keychain tests need. The child sees
// VEYRA_KEYRING_CHILD=1.
#pragma once

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <optional>
#include <string>

namespace veyra::app::controller::testing {

struct SecretServiceRun {
  std::optional<std::string> unavailable;  // why the child could not run
  int exitCode = -1;
  std::string output;
};

inline SecretServiceRun RunUnderSecretService(const QString& filter, const QString& lsanSuppressions,
                                              int limitMs = 120000) {
  SecretServiceRun run;
  const QString session = QStandardPaths::findExecutable("dbus-run-session");
  const QString daemon = QStandardPaths::findExecutable("gnome-keyring-daemon");
  if (session.isEmpty() || daemon.isEmpty()) {
    run.unavailable = "dbus-run-session or gnome-keyring-daemon is not installed";
    return run;
  }
  QTemporaryDir home;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.path() + "/data");
  env.insert("XDG_RUNTIME_DIR", home.path());
  env.insert("VEYRA_KEYRING_CHILD", "1");
  env.insert("LSAN_OPTIONS", "suppressions=" + lsanSuppressions);
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  const QString script = "printf 'veyra-test' | '" + daemon +
                         "' --unlock --components=secrets >/dev/null 2>&1 || exit 3; exec '" +
                         QCoreApplication::applicationFilePath() + "' --gtest_filter=" + filter;
  child.start(session, {"--", "/bin/sh", "-c", script});
  if (!child.waitForStarted(5000) || !child.waitForFinished(limitMs)) {
    run.output = child.readAll().toStdString();
    run.unavailable = "dbus-run-session did not run to its end: " + run.output;
    return run;
  }
  run.exitCode = child.exitCode();
  run.output = child.readAll().toStdString();
  if (run.exitCode == 3) run.unavailable = "gnome-keyring-daemon did not start: " + run.output;
  return run;
}

}  // namespace veyra::app::controller::testing
