// User and password checks of the local proxy listeners.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace veyra::component::auth {

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual bool Verify(const std::string& user, const std::string& pass) const = 0;
  virtual const std::vector<std::string>& Users() const = 0;
};

struct AuthUser {
  std::string User;
  std::string Pass;
};

// nullptr for an empty list (no authentication); a user listed twice keeps the later password.
std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users);

}  // namespace veyra::component::auth
