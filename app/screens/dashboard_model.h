// The dashboard page's model: the card grid's tiles from the stored card list, the cards that can
// still be added, the column count from the view width, and the save of the grid's items back
// into the app settings.
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "app/controller/derived.h"
#include "app/model/dashboard_widget.h"
#include "app/model/state_providers.h"
#include "app/screens/widgets/screen_state.h"

namespace veyra::app::screens {

class DashboardModel : public ScreenState {
  Q_OBJECT
  Q_PROPERTY(int columns READ columns NOTIFY columnsChanged)

 public:
  // Whether a card is shown or offered; app/model's IsOffered unless a test injects another.
  using OfferTest = std::function<bool(model::DashboardWidget)>;
  // A tile is one of the constant grid items of app/model, so it names its card by address.
  using Tiles = std::vector<const model::GridItem*>;

  explicit DashboardModel(model::StateProviders& providers, OfferTest offered = model::IsOffered,
                          controller::Clock& clock = controller::SystemClock::instance(),
                          QObject* parent = nullptr);

  int columns() const { return columns_; }

  // The tiles of the stored list's offered cards, in the stored order.
  const Tiles& tiles() const { return tiles_; }

  // The offered cards not among `items`, in declaration order.
  Tiles addableTiles(std::span<const model::GridItem* const> items) const;

  // The grid's items after edit mode: their cards replace the stored list, every other setting
  // kept. Items that are no card's tile are left out.
  void save(std::span<const model::GridItem* const> items);

  // Follows whether the dashboard is the current page (isCurrentPageProvider(dashboard)), at
  // once with its current value: each time it becomes true, `becameCurrent` asks the view to
  // install its title-bar actions and floating button after the frame.
  void watchCurrent(controller::Derived<bool>& isCurrent);

 signals:
  void columnsChanged();
  // The stored card list changed (other settings changes do not signal).
  void tilesChanged();
  void becameCurrent();

 private:
  Tiles TilesOf(const std::vector<model::DashboardWidget>& widgets) const;

  model::StateProviders& providers_;
  OfferTest offered_;
  int columns_ = 8;
  Tiles tiles_;
};

}  // namespace veyra::app::screens
