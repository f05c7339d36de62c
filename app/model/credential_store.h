// The platform's secure credential store as the records see it; the App core supplies the
// system's store, tests the in-memory one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veyra::app::model {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `name`, or none.
  virtual std::optional<std::string> Read(std::string_view name) const = 0;
  // Stores `secret` under `name`, replacing what was there.
  virtual void Write(std::string_view name, std::string_view secret) = 0;
  virtual void Remove(std::string_view name) = 0;
};

class InMemoryCredentialStore final : public CredentialStore {
 public:
  std::optional<std::string> Read(std::string_view name) const override {
    auto it = secrets_.find(name);
    if (it == secrets_.end()) return std::nullopt;
    return it->second;
  }
  void Write(std::string_view name, std::string_view secret) override {
    secrets_[std::string(name)] = std::string(secret);
  }
  void Remove(std::string_view name) override {
    auto it = secrets_.find(name);
    if (it != secrets_.end()) secrets_.erase(it);
  }

 private:
  std::map<std::string, std::string, std::less<>> secrets_;
};

}  // namespace veyra::app::model
