/*
 * Builds the lists behind the tools page and the common-sites page and carries out the sign-out.
 * Navigation items and the entries of a JSON resource become lists of maps that QML can read. The
 * ports are one process-wide object: logout looks at its port on each call, while the sites list
 * asks panelClientProvider just once, in the constructor, so that port has to be set before the
 * state is created.
 */
#include "app/screens/tools_page.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include "app/screens/app_root.h"

namespace veyra::app::screens {

ToolsPorts& toolsPorts() {
  static ToolsPorts ports;
  return ports;
}

QVariantList moreToolsRows(const model::MoreToolsSelectorState& state) {
  QVariantList rows;
  for (const auto& item : state.navigationItems) {
    const auto label = QString::fromStdString(std::string(model::ValueName(item.label)));
    // The icon arrives as hexadecimal text: "e5d2" gives 58834, and text that does not parse gives
    // 0. An absent description stays an invalid QVariant, distinct from an empty string.
    rows.push_back(QVariantMap{
        {QStringLiteral("label"), label},
        {QStringLiteral("fragment"), QString::fromStdString(item.fragment)},
        {QStringLiteral("icon"), QString::fromStdString(item.icon).toInt(nullptr, 16)},
        {QStringLiteral("description"),
         item.description ? QVariant(QString::fromStdString(*item.description)) : QVariant()},
    });
  }
  return rows;
}

const QVariantList& commonSiteEntries() {
  // Parsed on the first call and kept for the life of the process. A failed open is kept as well,
  // as an empty list, with no second try.
  static const QVariantList entries = [] {
    QFile file(QStringLiteral(":/qt/qml/Veyra/Screens/assets/common_sites.json"));
    if (!file.open(QIODevice::ReadOnly)) return QVariantList();
    return QJsonDocument::fromJson(file.readAll()).array().toVariantList();
  }();
  return entries;
}

QVariantList commonSites(const QVariantList& entries, const OfficialSite& site) {
  QVariantList tiles;
  for (const auto& e : entries) {
    const QVariantMap entry = e.toMap();
    QVariantMap tile{
        {QStringLiteral("title"), entry.value(QStringLiteral("title")).toString()},
        {QStringLiteral("url"), entry.value(QStringLiteral("url")).toString()},
        {QStringLiteral("icon"), entry.value(QStringLiteral("icon")).toInt()},
        {QStringLiteral("image"), entry.value(QStringLiteral("image")).toString()},
        {QStringLiteral("description"), entry.value(QStringLiteral("description")).toString()},
    };
    if (entry.value(QStringLiteral("official")).toBool()) {
      // An unset optional does not equal false, so the tile goes only on an explicit false.
      if (site.goWebsite == false) continue;
      tile.insert(QStringLiteral("url"), site.appUrl);
    }
    tiles.push_back(tile);
  }
  return tiles;
}

ToolsPageState::ToolsPageState(QObject* parent) : ScreenState(controller::SystemClock::instance(), parent) {
  listen(AppRoot::instance()->navigation().moreToolsSelectorStateProvider,
         [this](const auto&, const auto&) { read(); });
  // Fills the list at once, without waiting for the first change.
  read();
}

void ToolsPageState::read() {
  auto rows = moreToolsRows(AppRoot::instance()->navigation().moreToolsSelectorStateProvider.Read());
  // An equal list is dropped here, so QML bindings are not re-evaluated for nothing.
  if (rows == more_) return;
  more_ = std::move(rows);
  emit moreItemsChanged();
}

void ToolsPageState::logout() {
  if (toolsPorts().logout) return toolsPorts().logout();
  auto* root = AppRoot::instance();
  root->navigation().toPage(0);
  root->routes()->replaceAll(QStringLiteral("login"));
}

CommonSitesState::CommonSitesState(QObject* parent)
    : ScreenState(controller::SystemClock::instance(), parent),
      sites_(commonSites(commonSiteEntries(), toolsPorts().panelClientProvider
                                                  ? toolsPorts().panelClientProvider()
                                                  : OfficialSite{})) {}

}  // namespace veyra::app::screens
