// Dialog fakes that record what they were asked: the message dialog and the loading wrapper
// (a failure's text recorded under the wrapper's title), and the modern dialog and the save-file
// dialog of the desktop services.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/controller/app_dialogs.h"
#include "app/controller/desktop_services.h"

namespace veyra::app::controller::testing {

class RecordingDialogs final : public AppDialogs {
 public:
  QCoro::Task<bool> showMessage(std::string title, std::string message) override {
    shown.emplace_back(std::move(title), std::move(message));
    co_return confirm;
  }
  QCoro::Task<Result<>> runWithLoading(std::function<QCoro::Task<Result<>>()> work,
                                       std::string title) override {
    ++loadings;
    auto result = co_await work();
    if (!result) shown.emplace_back(std::move(title), result.error().Message());
    ++loadingsDone;
    co_return result;
  }
  bool confirm = true;
  int loadings = 0;
  int loadingsDone = 0;
  std::vector<std::pair<std::string, std::string>> shown;
};

class RecordingModernDialog final : public ModernDialog {
 public:
  QCoro::Task<> showModernDialog(char32_t icon, std::string title, std::string message) override {
    shown.emplace_back(icon, std::move(title), std::move(message));
    co_return;
  }
  std::vector<std::tuple<char32_t, std::string, std::string>> shown;
};

// Answers `path` (none: cancelled) and records the suggested names.
class RecordingSaveDialog final : public SaveFileDialog {
 public:
  QCoro::Task<std::optional<std::string>> saveFile(std::string suggestedName) override {
    suggested.push_back(std::move(suggestedName));
    std::optional<std::string> answer = path;
    co_return answer;
  }
  std::optional<std::string> path;
  std::vector<std::string> suggested;
};

}  // namespace veyra::app::controller::testing
