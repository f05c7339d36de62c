/*
 * Keeps the dashboard's column count and tile list in step with the view width and the stored card
 * list. Edits travel one way: save() writes the stored list, the settings listener rebuilds the
 * tiles from it, and tilesChanged tells the view.
 */
#include "app/screens/dashboard_model.h"

#include <algorithm>

#include "app/controller/app_providers.h"
#include "app/screens/dashboard_rules.h"

namespace veyra::app::screens {

using model::AppSettingProps;
using model::DashboardWidget;

DashboardModel::DashboardModel(model::StateProviders& providers, OfferTest offered,
                               controller::Clock& clock, QObject* parent)
    : ScreenState(clock, parent),
      providers_(providers),
      offered_(offered ? std::move(offered) : OfferTest(model::IsOffered)) {
  columns_ = dashboardColumns(providers_.viewWidthProvider.Read());
  tiles_ = TilesOf(providers_.appSettingProvider.Read().dashboardWidgets);
  listen(providers_.viewWidthProvider, [this](double, double width) {
    const int columns = dashboardColumns(width);
    // Many widths share a column count, so a resize signals only when the count itself changes.
    if (columns == columns_) return;
    columns_ = columns;
    emit columnsChanged();
  });
  listen(providers_.appSettingProvider,
         [this](const AppSettingProps& previous, const AppSettingProps& next) {
           if (previous.dashboardWidgets == next.dashboardWidgets) return;
           tiles_ = TilesOf(next.dashboardWidgets);
           emit tilesChanged();
         });
}

DashboardModel::Tiles DashboardModel::TilesOf(const std::vector<DashboardWidget>& widgets) const {
  Tiles out;
  for (DashboardWidget v : widgets)
    if (offered_(v)) out.push_back(&model::Info(v).card);
  return out;
}

DashboardModel::Tiles DashboardModel::addableTiles(
    std::span<const model::GridItem* const> items) const {
  Tiles out;
  for (DashboardWidget v : model::EnumValues<DashboardWidget>()) {
    const model::GridItem* tile = &model::Info(v).card;
    // Compares addresses, not contents, so `items` must hold the model's own constant tiles.
    if (offered_(v) && std::find(items.begin(), items.end(), tile) == items.end())
      out.push_back(tile);
  }
  return out;
}

void DashboardModel::save(std::span<const model::GridItem* const> items) {
  std::vector<DashboardWidget> widgets;
  for (const model::GridItem* tile : items)
    if (tile)
      if (auto v = model::WidgetOfCard(*tile)) widgets.push_back(*v);
  // The list is moved into the new settings, so the updater is good for a single call.
  controller::updateProviderState(providers_.appSettingProvider, [&](AppSettingProps props) {
    props.dashboardWidgets = std::move(widgets);
    return props;
  });
}

void DashboardModel::watchCurrent(controller::Derived<bool>& isCurrent) {
  listen(isCurrent, [this](bool, bool now) {
    if (now) emit becameCurrent();
  });
  // A page that is already current would otherwise wait for its next change. Connect to
  // becameCurrent before calling this, or this first signal is lost.
  if (isCurrent.Read()) emit becameCurrent();
}

}  // namespace veyra::app::screens
