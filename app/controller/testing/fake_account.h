// A service account whose user record, sign-in and import answer are set by the test; it
// records the fetches and the addresses imported. An import may be held until released.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/clock.h"
#include "app/controller/service_account.h"

namespace veyra::app::controller::testing {

class FakeAccount final : public ServiceAccount {
 public:
  bool hasSignIn() const override { return signedIn; }
  std::optional<PanelUser> user() const override { return panelUser; }
  QCoro::Task<std::string> fetchSubscription() override {
    ++fetches;
    co_return std::string();
  }
  QCoro::Task<Result<>> applySubscribeUrl(AppController&, std::string url) override {
    imports.push_back(url);
    if (holdOn) co_await Sleep(*holdOn, hold);
    co_return importResult;
  }
  bool signedIn = false;
  std::optional<PanelUser> panelUser;
  Result<> importResult;
  Clock* holdOn = nullptr;  // with a clock, an import takes `hold` on it
  Millis hold{1000};
  int fetches = 0;
  std::vector<std::string> imports;
};

}  // namespace veyra::app::controller::testing
