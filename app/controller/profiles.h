// Profile files and the profile list: where the files live and how they are written, unique
// labels, subscription downloads into a profile, the automatic update and profile links.
#pragma once

#include <qcoro/qcorotask.h>

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/controller/app_dialogs.h"
#include "app/model/profile.h"

namespace veyra::app::controller {

class GlobalState;

// "<home>/profiles".
std::string profilesDirectory(std::string_view home);
// "<home>/profiles/<id>.yaml"; refuses an id that is "", ".", ".." or holds "/" (or NUL).
Result<std::string> profileFilePath(std::string_view home, std::string_view id);
// "<home>/profiles/providers/<id>"; the same ids refused.
Result<std::string> profileProvidersDirectory(std::string_view home, std::string_view id);
bool profileFileExists(std::string_view home, std::string_view id);
// Microseconds since the epoch; none when the file is missing (nothing is created).
std::optional<std::int64_t> profileFileModified(std::string_view home, std::string_view id);
// Replaces the file's content as a whole: a temporary file beside it, synced, renamed over it.
Result<> writeProfileFile(std::string_view home, std::string_view id, std::string_view bytes);

// "Work" -> "Work(1)", "Work(9)" -> "Work(10)"; only a trailing "(digits)" counts.
std::string nextLabel(std::string_view text);
// The label (or the id) made unique among the other profiles' labels; none stays none when
// nothing else carries the id as its label.
std::optional<std::string> uniqueLabel(const std::vector<model::Profile>& profiles,
                                       const std::optional<std::string>& label,
                                       std::string_view id);
// Add or replace by id, with a unique label and no update mark.
std::vector<model::Profile> setProfile(const std::vector<model::Profile>& profiles,
                                       const model::Profile& profile);
std::vector<model::Profile> removeProfileById(const std::vector<model::Profile>& profiles,
                                              std::string_view id);
// newProfile with an id that no profile of the list has.
model::Profile newProfileIn(const std::vector<model::Profile>& profiles, std::string url);

// The address cut to scheme and host, for log lines and error texts (queries carry tokens).
std::string originOf(std::string_view url);

// What the download and the file operations need.
struct ProfileContext {
  std::string home;
  // The engine's "validateConfig": the empty text when the text reads as a configuration.
  std::function<QCoro::Task<std::string>(std::string)> validate;
  QNetworkAccessManager* network = nullptr;  // the app's own client (proxy override installed)
  std::string userAgent;
  std::chrono::milliseconds inactivityTimeout{30000};
  std::function<model::DateTime()> now = [] { return model::DateTime::Now(); };
  // Run on the download's request before the GET (the panel client's interceptor); none: the
  // request goes as it is.
  std::function<QCoro::Task<QNetworkRequest>(QNetworkRequest)> prepareRequest;
  std::shared_ptr<QNetworkAccessManager> ownedNetwork;  // keeps `network` when made here
};

class CoreHandler;
// The app's context: its own HTTP client (the proxy override's manager, the app's user agent,
// never the service client with its sign-in data) and the engine's validateConfig.
ProfileContext appProfileContext(const GlobalState& state, CoreHandler& core, std::string home,
                                 std::string_view appVersion);

// Validates (UTF-8, then the engine) and writes; nothing is written on a failure.
QCoro::Task<Result<model::Profile>> saveProfileBytes(const ProfileContext& ctx,
                                                     model::Profile profile, std::string bytes);
// Downloads the profile's address, takes the label and usage from the headers, saves.
QCoro::Task<Result<model::Profile>> fetchProfile(const ProfileContext& ctx,
                                                 model::Profile profile);
// Downloads when the file is missing or empty and the profile has an address.
QCoro::Task<Result<>> ensureProfileFile(const ProfileContext& ctx, model::Profile profile);
// Whether the automatic update downloads this profile now.
bool profileDue(const model::Profile& profile, model::DateTime now);

// The profile operations over the global state.
class ProfileController {
 public:
  ProfileController(GlobalState& state, ProfileContext ctx, AppDialogs& dialogs)
      : state_(state), ctx_(std::move(ctx)), dialogs_(dialogs) {}

  const ProfileContext& context() const { return ctx_; }
  // Downloads and stores one profile; the current one is re-applied (debounced, silent).
  QCoro::Task<Result<>> updateProfile(model::Profile profile);
  // Every due profile, one after the other; failures become info log lines.
  QCoro::Task<> autoUpdateProfiles();
  // The "install-config" link: asks, then adds.
  QCoro::Task<> confirmProfileLink(std::string url);
  QCoro::Task<> addProfileFromUrl(std::string url);

  // Navigation before the download (back to the first page, the profiles page) and the
  // service account's add routine; by default the profile is set and made current when
  // none is.
  std::function<void()> navigateToProfiles;
  std::function<void(const model::Profile&)> addProfile;

 private:
  std::string LinkTitle() const;
  static QCoro::Task<Result<>> AddFetched(ProfileController* self, model::Profile profile);

  GlobalState& state_;
  ProfileContext ctx_;
  AppDialogs& dialogs_;
};

}  // namespace veyra::app::controller
