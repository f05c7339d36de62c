// The tools page's view-model (the More section's items and the sign-out), the common-sites list
// and the ports the account's layer fills: the service's official site and the logout.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include "app/model/page_records.h"
#include "app/screens/widgets/screen_state.h"

namespace veyra::app::screens {

// What the common-sites page reads of the panel client: the guest configuration's app_url
// (empty while it is not loaded) and the service's go_website switch.
struct OfficialSite {
  QString appUrl;
  std::optional<bool> goWebsite;
};

struct ToolsPorts {
  // None: the configuration is not loaded.
  std::function<OfficialSite()> panelClientProvider;
  // The sign-out after its confirmation. None: the home pages go to the first page and the root's
  // route stack is replaced by its first route ("login").
  std::function<void()> logout;
};
ToolsPorts& toolsPorts();

// The More section's rows of the tools page: label, title key, icon code point, description key.
QVariantList moreToolsRows(const model::MoreToolsSelectorState& state);

// The common-sites tiles in list order, the official site from `site`: hidden only when
// go_website is false; its link is app_url. Each tile: title, url, icon (code point or 0),
// image (base64 SVG or empty), description.
QVariantList commonSites(const QVariantList& entries, const OfficialSite& site);
// The list of the module's data file.
const QVariantList& commonSiteEntries();

class ToolsPageState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList moreItems READ moreItems NOTIFY moreItemsChanged)

 public:
  explicit ToolsPageState(QObject* parent = nullptr);
  QVariantList moreItems() const { return more_; }
  // After the confirmation: the logout port, or the fallback without one.
  Q_INVOKABLE void logout();

 signals:
  void moreItemsChanged();

 private:
  void read();
  QVariantList more_;
};

// Made once when the page is made: the official site as it was then.
class CommonSitesState : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QVariantList sites READ sites CONSTANT)

 public:
  explicit CommonSitesState(QObject* parent = nullptr);
  QVariantList sites() const { return sites_; }

 private:
  QVariantList sites_;
};

}  // namespace veyra::app::screens
