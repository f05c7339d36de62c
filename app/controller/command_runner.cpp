#include "app/controller/command_runner.h"

#include <qcoro/qcoroprocess.h>

#include <QProcess>
#include <QStringList>

namespace veyra::app::controller {

QCoro::Task<CommandResult> ProcessRunner::run(std::vector<std::string> argv) {
  CommandResult result;
  if (argv.empty()) co_return result;
  QProcess process;
  QStringList args;
  for (std::size_t i = 1; i < argv.size(); ++i) args << QString::fromStdString(argv[i]);
  process.setProgram(QString::fromStdString(argv[0]));
  process.setArguments(args);
  process.setStandardInputFile(QProcess::nullDevice());
  auto wrapped = qCoro(process);
  if (!co_await wrapped.start()) co_return result;
  result.started = true;
  if (!co_await wrapped.waitForFinished(std::chrono::milliseconds(timeoutMs_))) {
    process.kill();
    co_await wrapped.waitForFinished(std::chrono::milliseconds(5000));
    co_return result;
  }
  result.out = process.readAllStandardOutput().toStdString();
  result.err = process.readAllStandardError().toStdString();
  if (process.exitStatus() == QProcess::NormalExit) result.exitCode = process.exitCode();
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
