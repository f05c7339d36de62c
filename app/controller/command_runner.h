// Commands run directly, never through a shell: a program and its arguments as separate items,
// waited for on the UI thread without blocking it. Tests put a recording runner in its place.
#pragma once

#include <qcoro/qcorotask.h>

#include <string>
#include <vector>

namespace veyra::app::controller {

struct CommandResult {
  bool started = false;  // false: the program could not be started
  int exitCode = -1;     // -1 also when the program crashed
  std::string out;
  std::string err;
  bool ok() const { return started && exitCode == 0; }
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual QCoro::Task<CommandResult> run(std::vector<std::string> argv) = 0;
};

// QProcess, one per command; a command that has not ended within `timeoutMs` is killed.
class ProcessRunner final : public CommandRunner {
 public:
  explicit ProcessRunner(int timeoutMs = 120000) : timeoutMs_(timeoutMs) {}
  QCoro::Task<CommandResult> run(std::vector<std::string> argv) override;

 private:
  int timeoutMs_;
};

// The argv as one line for the log: items joined by spaces.
std::string describeCommand(const std::vector<std::string>& argv);

}  // namespace veyra::app::controller
