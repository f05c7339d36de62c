/*
 * Runs one program per call as a coroutine: Qt's signals settle a one-shot value, and the
 * coroutine waits on it and then collects output and exit status. A timer kills a program that
 * takes too long, which ends the wait through the same finished signal. Failures come back in the
 * result's fields.
 */
#include "app/controller/command_runner.h"

#include <QProcess>
#include <QStringList>
#include <QTimer>
#include <memory>

#include "app/controller/one_shot.h"

namespace veyra::app::controller {

QCoro::Task<CommandResult> ProcessRunner::run(std::vector<std::string> argv) {
  CommandResult result;
  if (argv.empty()) co_return result;
  QProcess process;
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  process.setProgram(QString::fromStdString(argv[0]));
  process.setArguments(args);
  // A program that reads its input gets end of file at once instead of waiting.
  process.setStandardInputFile(QProcess::nullDevice());
  // true once the program has ended, false when it could not be started; a program that cannot
  // be started never reports "started", so both ends are watched.
  auto ended = std::make_shared<OneShot<bool>>();
  auto timedOut = std::make_shared<bool>(false);
  // The lambdas share ownership of `ended` because it is destroyed before `process`, which can
  // still signal while being torn down. Both are connected before start() so no early signal is
  // missed.
  QObject::connect(&process, &QProcess::finished, [ended] { ended->Set(true); });
  QObject::connect(&process, &QProcess::errorOccurred, [ended](QProcess::ProcessError error) {
    // Other errors, such as a crash, are followed by finished, which settles the wait.
    if (error == QProcess::FailedToStart) ended->Set(false);
  });
  QTimer timer;
  timer.setSingleShot(true);
  QObject::connect(&timer, &QTimer::timeout, [&process, timedOut] {
    *timedOut = true;
    process.kill();
  });
  timer.start(timeoutMs_);
  process.start();
  const auto outcome = co_await ended->Wait();
  timer.stop();
  if (!outcome || !*outcome) co_return result;
  result.started = true;
  result.out = process.readAllStandardOutput().toStdString();
  result.err = process.readAllStandardError().toStdString();
  // Otherwise exitCode keeps its -1, so a program that was timed out never passes ok(), even if it
  // ended normally just as the limit struck.
  if (!*timedOut && process.exitStatus() == QProcess::NormalExit)
    result.exitCode = process.exitCode();
  co_return result;
}

std::string describeCommand(const std::vector<std::string>& argv) {
  std::string line;
  for (const auto& a : argv) {
    if (!line.empty()) line += ' ';
    line += a;
  }
  return line;
}

}  // namespace veyra::app::controller
