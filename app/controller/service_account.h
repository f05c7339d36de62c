// What the controller uses of the service account: the signed-in user's record, the
// subscription fetch and the import of the subscription as a profile. The account fills it.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine/common/errors/error.h"

namespace veyra::app::controller {

class AppController;

// The fields of the signed-in panel user that the controller reads.
struct PanelUser {
  std::optional<std::int64_t> planId;
  std::int64_t transferEnable = 0;  // bytes
  std::int64_t u = 0;
  std::int64_t d = 0;
  std::optional<std::int64_t> expiredAt;  // seconds since the epoch
  std::string subscribeUrl;
};

// A plan, traffic left, and not past its expiry.
bool hasActiveSubscription(const PanelUser& user, std::int64_t nowSeconds);
bool hasActiveSubscription(const PanelUser& user);

class ServiceAccount {
 public:
  virtual ~ServiceAccount() = default;
  // The service client holds sign-in data.
  virtual bool hasSignIn() const = 0;
  // The signed-in user's record; none while nobody is signed in.
  virtual std::optional<PanelUser> user() const = 0;
  // Refreshes the user record; a failure answers its text instead of raising, and without a
  // sign-in nothing is requested.
  virtual QCoro::Task<std::string> fetchSubscription() = 0;
  // Turns the address into the profile through `controller` and applies it; failures are logged
  // and shown by the account, and reported here.
  virtual QCoro::Task<Result<>> applySubscribeUrl(AppController& controller, std::string url) = 0;
};

}  // namespace veyra::app::controller
