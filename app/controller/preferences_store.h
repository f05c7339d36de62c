// The app's key-value preference store: one JSON object of texts in a file of the home
// directory, mode 0600, replaced whole on every write (a crash mid-write leaves the old file).
// A file that cannot be read makes the store unavailable for the process: reads give none,
// writes fail, and the start-up check after sign-in offers to delete the file.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/controller/app_dialogs.h"
#include "app/model/credential_store.h"
#include "app/model/preferences.h"
#include "engine/common/errors/error.h"

namespace veyra::app::controller {

class GlobalState;

inline constexpr std::string_view kPreferencesFileName = "preferences.json";

class PreferencesStore final : public model::PreferenceStore {
 public:
  // Opens (reads) `path`; a missing file is an empty, ready store.
  explicit PreferencesStore(std::string path);

  bool isStoreReady() const { return ready_; }
  const std::string& path() const { return path_; }

  std::optional<std::string> Read(std::string_view key) const override;
  bool Write(std::string_view key, std::string_view text) override;
  void Remove(std::string_view key) override;

 private:
  bool Flush();

  std::string path_;
  bool ready_ = false;
  std::map<std::string, std::string, std::less<>> values_;
};

// The system's secret store (Secret Service on Linux) under the app's service name; the
// records' JsonContext puts the backup password here instead of the preferences. The
// synchronous forms wait in a nested event loop; the awaitable forms do not, and report a
// failing store (an entry that is not there is none, or a removal that succeeds). The insecure
// fallback of the keychain library stays off: without a secret store nothing is written.
class KeychainCredentialStore final : public model::CredentialStore {
 public:
  explicit KeychainCredentialStore(std::string service = "veyra");
  std::optional<std::string> Read(std::string_view name) const override;
  void Write(std::string_view name, std::string_view secret) override;
  void Remove(std::string_view name) override;

  QCoro::Task<Result<std::optional<std::string>>> read(std::string name) const;
  QCoro::Task<Result<>> write(std::string name, std::string secret);
  QCoro::Task<Result<>> remove(std::string name);

 private:
  std::string service_;
};

// The start-up load: a "config" or "vorne_config" text that does not read is kept aside under
// key + ".unreadable" and read as absent; then the model's load (defaults, forced IPv6, legacy
// migration) and the text catalogue of the stored locale (else the system's).
void loadConfig(model::PreferenceStore& store, GlobalState& state,
                const model::JsonContext& ctx = {});

// The check after sign-in. A ready store: true. Otherwise the dialog titled "tip" with the
// cacheCorrupt text; Confirm deletes the store's file; in both cases `quit` runs (the full
// exit) and the result is false.
QCoro::Task<bool> checkPreferencesOnStart(const PreferencesStore& store, AppDialogs& dialogs,
                                          std::function<void()> quit);

}  // namespace veyra::app::controller
