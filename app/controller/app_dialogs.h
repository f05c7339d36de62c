// The ways the app's logic reports to the user, supplied by the screens: the common message
// dialog and the loading wrapper. Tests record what they were asked.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <string>

#include "engine/common/errors/error.h"

namespace veyra::app::controller {

class AppDialogs {
 public:
  virtual ~AppDialogs() = default;
  // The message dialog with Cancel and Confirm; true when confirmed.
  virtual QCoro::Task<bool> showMessage(std::string title, std::string message) = 0;
  // Runs `work` under the progress bar; a failure's text is shown in a dialog titled `title`.
  virtual QCoro::Task<Result<>> runWithLoading(std::function<QCoro::Task<Result<>>()> work,
                                               std::string title) = 0;
};

}  // namespace veyra::app::controller
