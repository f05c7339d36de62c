// The service account until the account's own lands: nobody signs in, nothing is fetched.
#pragma once

#include "app/controller/service_account.h"

namespace veyra::app::screens {

class NoSignInAccount final : public controller::ServiceAccount {
 public:
  bool hasSignIn() const override { return false; }
  std::optional<controller::PanelUser> user() const override { return std::nullopt; }
  QCoro::Task<std::string> fetchSubscription() override { co_return std::string(); }
  QCoro::Task<Result<>> applySubscribeUrl(controller::AppController&, std::string) override {
    co_return Unexpected("no sign-in");
  }
};

}  // namespace veyra::app::screens
