// A command runner that records every argv and answers from `answer`, or, with `passThrough`,
// runs the command for real (after `rewrite`, e.g. dropping "pkexec").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/controller/command_runner.h"

namespace veyra::app::controller::testing {

class RecordingRunner final : public CommandRunner {
 public:
  QCoro::Task<CommandResult> run(std::vector<std::string> argv) override {
    calls.push_back(argv);
    if (passThrough) {
      if (rewrite) argv = rewrite(std::move(argv));
      co_return co_await real.run(std::move(argv));
    }
    if (answer) co_return answer(argv);
    CommandResult ok;
    ok.started = true;
    ok.exitCode = 0;
    co_return ok;
  }

  std::vector<std::vector<std::string>> calls;
  std::function<CommandResult(const std::vector<std::string>&)> answer;
  bool passThrough = false;
  std::function<std::vector<std::string>(std::vector<std::string>)> rewrite;
  ProcessRunner real;
};

inline CommandResult Exited(int code, std::string out = {}) {
  CommandResult r;
  r.started = true;
  r.exitCode = code;
  r.out = std::move(out);
  return r;
}

}  // namespace veyra::app::controller::testing
