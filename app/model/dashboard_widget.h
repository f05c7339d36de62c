// What each dashboard card value carries: its grid tile (the card view with its column and row
// span) and the platforms it is offered on. The tiles are constants, so a tile identifies its
// card by address as well as by content.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/model/enums.h"

namespace veyra::app::model {

// One tile of the dashboard grid.
struct GridItem {
  std::string_view view;                    // identifier of the card view
  std::optional<int> crossAxisCellCount;    // columns spanned; none is 1
  std::optional<double> mainAxisCellCount;  // rows spanned; none is the card's own height
};

struct DashboardWidgetInfo {
  GridItem card;
  std::span<const SupportPlatform> platforms;  // where the card is offered
};

const DashboardWidgetInfo& Info(DashboardWidget v);

// Shown and offered only where its platform list holds MacOS.
bool IsOffered(DashboardWidget v);

// The cards the picker offers: every offered value in declaration order that is not shown yet.
std::vector<DashboardWidget> AddableWidgets(std::span<const DashboardWidget> shown);

// The value whose tile is that very constant, or none for any other tile.
std::optional<DashboardWidget> WidgetOfCard(const GridItem& tile);

}  // namespace veyra::app::model
