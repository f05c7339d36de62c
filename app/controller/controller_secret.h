// The external controller's secret: 32 random bytes written as 64 lower-case hex digits, made
// once and kept in the credential store under "external_controller_secret". A store that holds
// none (or cannot be reached) gets a new one; when it cannot keep it, the next run makes
// another. Never empty, never logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/model/credential_store.h"

namespace veyra::app::controller {

inline constexpr std::string_view kControllerSecretKey = "external_controller_secret";

// 32 bytes of the system's random source, in hex.
std::string newControllerSecret();

class ControllerSecret {
 public:
  // No store: a fresh secret for this run.
  explicit ControllerSecret(model::CredentialStore* store = nullptr) : store_(store) {}

  // Read or made on the first call, the same for the rest of the run.
  const std::string& get();

 private:
  model::CredentialStore* store_;
  std::optional<std::string> secret_;
};

}  // namespace veyra::app::controller
