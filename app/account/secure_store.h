// The secure credential store as the panel client awaits it: an absent entry is none, a failing
// store is an error. KeychainSecureStore is the system's store.
#pragma once

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

#include "app/controller/preferences_store.h"
#include "engine/common/errors/error.h"

namespace veyra::app::account {

class SecureStore {
 public:
  virtual ~SecureStore() = default;
  virtual QCoro::Task<Result<std::optional<std::string>>> read(std::string key) = 0;
  virtual QCoro::Task<Result<>> write(std::string key, std::string secret) = 0;
  virtual QCoro::Task<Result<>> remove(std::string key) = 0;
};

class KeychainSecureStore final : public SecureStore {
 public:
  explicit KeychainSecureStore(controller::KeychainCredentialStore& store) : store_(store) {}
  QCoro::Task<Result<std::optional<std::string>>> read(std::string key) override {
    return store_.read(std::move(key));
  }
  QCoro::Task<Result<>> write(std::string key, std::string secret) override {
    return store_.write(std::move(key), std::move(secret));
  }
  QCoro::Task<Result<>> remove(std::string key) override { return store_.remove(std::move(key)); }

 private:
  controller::KeychainCredentialStore& store_;
};

}  // namespace veyra::app::account
