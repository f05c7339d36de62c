// The subscription: its address moved onto the selected panel domain and handed over to the
// profiles.
#pragma once

#include <qcoro/qcorotask.h>

#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/common/errors/error.h"

namespace veyra::app::controller {
class AppController;
}

namespace veyra::app::account {

// `address` with the scheme and host of `domain`, its path and query kept. The address keeps its
// own port only when that is explicit, not its old scheme's default, and the domain is on its
// scheme's default port; otherwise it takes the domain's port. Without a domain, or when the
// address does not read (console line "解析URL失败: …，使用原始URL"), the address as it is.
std::string rewriteOntoDomain(const std::string& address, const std::optional<QUrl>& domain);

// The subscription address made into the hand-over profile: the recorded hand-over profile
// (the controller's imported ids) is re-pointed and downloaded, or a new one is made, then the
// profiles are applied. The address on the selected domain is tried first, then the address as
// given. Runs go one at a time; a call for the running run's address shares its result.
class SubscriptionHandOver {
 public:
  explicit SubscriptionHandOver(std::function<std::optional<QUrl>()> selectedDomain);
  ~SubscriptionHandOver();

  // Failures are written to the console and the app log (error), and answered.
  QCoro::Task<Result<>> apply(controller::AppController& controller, std::string url);

 private:
  struct State;
  std::function<std::optional<QUrl>()> selectedDomain_;
  std::shared_ptr<State> state_;
};

}  // namespace veyra::app::account
