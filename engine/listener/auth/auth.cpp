/*
 * Holds the authenticator that listeners consult, in a replaceable store and in one that stays
 * empty. NilAuthStore and Default each return one process-wide instance, built on first use,
 * whereas NewAuthStore gives a separate store per call.
 */
#include "engine/listener/auth/auth.h"

#include <atomic>

namespace veyra::listener::auth {
namespace {

class Store final : public AuthStore {
 public:
  explicit Store(AuthenticatorPtr a) : a_(std::move(a)) {}
  AuthenticatorPtr Authenticator() const override { return a_.load(); }
  void SetAuthenticator(AuthenticatorPtr a) override { a_.store(std::move(a)); }

 private:
  // Load and store are atomic, and a reader's shared_ptr keeps the replaced authenticator alive
  // while in use.
  std::atomic<AuthenticatorPtr> a_;
};

class NilStore final : public AuthStore {
 public:
  AuthenticatorPtr Authenticator() const override { return nullptr; }
  void SetAuthenticator(AuthenticatorPtr) override {}
};

}  // namespace

AuthStorePtr NewAuthStore(AuthenticatorPtr a) { return std::make_shared<Store>(std::move(a)); }

AuthStorePtr NilAuthStore() {
  static const AuthStorePtr s = std::make_shared<NilStore>();
  return s;
}

const AuthStorePtr& Default() {
  static const AuthStorePtr s = NewAuthStore(nullptr);
  return s;
}

}  // namespace veyra::listener::auth
