#include "app/model/dashboard_widget.h"

#include <algorithm>
#include <array>

namespace veyra::app::model {
namespace {

constexpr std::array kEverywhere{SupportPlatform::MacOS, SupportPlatform::Windows,
                                 SupportPlatform::Linux, SupportPlatform::Android};

// The grid has at least 8 columns, in steps of 4: the speed chart takes a full narrow row, the
// other cards half of it. Heights are the cards' own (84, 134 or 184 pixels).
const std::array<DashboardWidgetInfo, EnumCount<DashboardWidget>()> kCards{{
    {{"NetworkSpeedCard", 8, std::nullopt}, kEverywhere},
    {{"OutboundModeCard", 4, std::nullopt}, kEverywhere},
    {{"TrafficUsageCard", 4, std::nullopt}, kEverywhere},
    {{"NetworkDetectionCard", 4, std::nullopt}, kEverywhere},
    {{"TunCard", 4, std::nullopt}, kEverywhere},
    {{"SystemProxyCard", 4, std::nullopt}, kEverywhere},
    {{"IntranetIpCard", 4, std::nullopt}, kEverywhere},
    {{"MemoryInfoCard", 4, std::nullopt}, kEverywhere},
}};

}  // namespace

const DashboardWidgetInfo& Info(DashboardWidget v) { return kCards[Position(v)]; }

bool IsOffered(DashboardWidget v) {
  const auto& platforms = Info(v).platforms;
  return std::find(platforms.begin(), platforms.end(), SupportPlatform::MacOS) != platforms.end();
}

std::vector<DashboardWidget> AddableWidgets(std::span<const DashboardWidget> shown) {
  std::vector<DashboardWidget> out;
  for (DashboardWidget v : EnumValues<DashboardWidget>())
    if (IsOffered(v) && std::find(shown.begin(), shown.end(), v) == shown.end()) out.push_back(v);
  return out;
}

std::optional<DashboardWidget> WidgetOfCard(const GridItem& tile) {
  for (DashboardWidget v : EnumValues<DashboardWidget>())
    if (&Info(v).card == &tile) return v;
  return std::nullopt;
}

}  // namespace veyra::app::model
