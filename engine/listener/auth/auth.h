// The user/password store the local proxy listeners share, and the options of one such listener.
#pragma once

#include <memory>
#include <string>

#include "engine/component/auth/auth.h"
#include "engine/listener/config/servers.h"

namespace veyra::listener::auth {

using AuthenticatorPtr = std::shared_ptr<const component::auth::Authenticator>;

class AuthStore {
 public:
  virtual ~AuthStore() = default;
  // The current authenticator; nullptr means no authentication. Readers see the old or the
  // new one while SetAuthenticator runs.
  virtual AuthenticatorPtr Authenticator() const = 0;
  virtual void SetAuthenticator(AuthenticatorPtr a) = 0;
};
using AuthStorePtr = std::shared_ptr<AuthStore>;

AuthStorePtr NewAuthStore(AuthenticatorPtr a);
// A store that never authenticates (sources in the skip-auth prefixes get it).
AuthStorePtr NilAuthStore();
// The process-wide store of the top-level users, empty at start.
const AuthStorePtr& Default();

struct AuthServer {
  bool Enable = false;
  std::string Listen;
  AuthStorePtr AuthStore;
  std::string Certificate;
  std::string PrivateKey;
  config::RealityConfig RealityConfig;
};

}  // namespace veyra::listener::auth
