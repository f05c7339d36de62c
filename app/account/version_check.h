// The version check: the announced version against the running one, and the dialog that offers
// the download or tells that the check failed.
#pragma once

#include <qcoro/qcorotask.h>

#include <optional>
#include <string>
#include <string_view>

#include "app/account/panel_records.h"

namespace veyra::app::account {

class PanelClient;
class UrlOpener;

struct AppVersionInfo {
  std::string version;
  std::string download;
  std::optional<std::string> notes;  // one byte per character, as the configuration holds it
  bool operator==(const AppVersionInfo&) const = default;
};
Json writeAppVersionInfo(const AppVersionInfo& info);

// major[.minor[.patch]][+build], missing parts 0: -1, 0 or 1 as `a` is older than, equal to or
// newer than `b`; a part that is not a whole number fails.
Result<int> compareVersions(std::string_view a, std::string_view b);

// The version the configuration announces under `platformKey` when it is newer than `running`
// and comes with a download. No version map, no value for the key or no download: none.
// A version that does not read fails (with the console line "Error checking for update: ").
Result<std::optional<AppVersionInfo>> findNewerVersion(const PanelBootstrapConfig& config,
                                                       std::string_view running,
                                                       std::string_view platformKey);

// What the check shows, through the dialog layer.
class UpdateDialogs {
 public:
  virtual ~UpdateDialogs() = default;
  // The app's root navigator has a context.
  virtual bool hasContext() const = 0;
  // A confirmation dialog with the content's lines 8 px apart; true when confirmed.
  virtual QCoro::Task<bool> confirm(std::string title, std::vector<std::string> content,
                                    std::string confirmText, std::string cancelText) = 0;
  // A dialog with one confirm button; completes when it closes.
  virtual QCoro::Task<> inform(std::string title, std::string text, std::string confirmText) = 0;
};

struct UpdateCheck {
  PanelClient* client = nullptr;  // the selected configuration; the found version is held here
  UpdateDialogs* dialogs = nullptr;
  UrlOpener* opener = nullptr;
  std::string runningVersion;
  std::string platformKey;  // the service values' key
};

// Offers a newer version's download; a failure shows the checkUpdateFailed dialog. Only http
// and https downloads are opened. Never raises.
QCoro::Task<> checkForUpdate(UpdateCheck check);

}  // namespace veyra::app::account
