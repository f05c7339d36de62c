/*
 * Checks logins against a fixed in-memory table. The factory copies the given list once, into a
 * hash map that answers Verify and a name list that answers Users, and neither changes after
 * construction.
 */
#include "engine/component/auth/auth.h"

#include <openssl/crypto.h>

namespace veyra::component::auth {

namespace {

class inMemoryAuthenticator final : public Authenticator {
 public:
  explicit inMemoryAuthenticator(const std::vector<AuthUser>& users) {
    for (const auto& u : users) {
      storage_[u.User] = u.Pass;
      // Keeps the order and repeats of the input: u, e, u gives three names here but two entries
      // in the map.
      usernames_.push_back(u.User);
    }
  }
  bool Verify(const std::string& user, const std::string& pass) const override {
    auto it = storage_.find(user);
    if (it == storage_.end()) return false;
    // Constant-time comparison so the check does not leak how much of a password matched.
    return it->second.size() == pass.size() &&
           CRYPTO_memcmp(it->second.data(), pass.data(), pass.size()) == 0;
  }
  const std::vector<std::string>& Users() const override { return usernames_; }

 private:
  std::unordered_map<std::string, std::string> storage_;
  std::vector<std::string> usernames_;
};

}  // namespace

std::shared_ptr<const Authenticator> NewAuthenticator(const std::vector<AuthUser>& users) {
  if (users.empty()) return nullptr;
  return std::make_shared<inMemoryAuthenticator>(users);
}

}  // namespace veyra::component::auth
