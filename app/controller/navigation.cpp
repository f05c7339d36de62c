/*
 * Works out which pages and groups the home screen shows and moves its page view. The openLogs
 * setting shapes the full item list, which the window width then splits into the shown items and
 * the More items. A change of the shown items starts a timer that ends in toPage, the one place
 * here that writes the current label and moves the view. Width and colour updates wait for the
 * next frame before they reach the providers.
 */
#include "app/controller/navigation.h"

#include <algorithm>

#include "app/controller/derived_providers.h"

namespace veyra::app::controller {

using model::NavigationItem;
using model::NavigationItemMode;
using model::PageLabel;

std::vector<NavigationItem> navigationItems(bool openLogs) {
  auto item = [](PageLabel label, const char* icon, bool keep,
                 std::vector<NavigationItemMode> modes) {
    NavigationItem i;
    i.icon = icon;
    i.label = label;
    i.fragment = std::string(model::ValueName(label));
    i.keep = keep;
    i.modes = std::move(modes);
    return i;
  };
  std::vector<NavigationItem> items{
      item(PageLabel::dashboard, "e5da", false,
           {NavigationItemMode::mobile, NavigationItemMode::desktop}),
      item(PageLabel::proxies, "e0a2", true,
           {NavigationItemMode::mobile, NavigationItemMode::desktop}),
      item(PageLabel::logs, "e046", true,
           openLogs ? std::vector{NavigationItemMode::desktop, NavigationItemMode::more}
                    : std::vector<NavigationItemMode>{}),
      item(PageLabel::userPanel, "e491", true,
           {NavigationItemMode::desktop, NavigationItemMode::mobile}),
      item(PageLabel::tools, "e189", true, {}),
  };
  // Index 2 is the logs item by its place in the list above; a new item put before it would need
  // this index moved too.
  items[2].description = "logsDesc";
  return items;
}

std::vector<NavigationItem> shownNavigationItems(const std::vector<NavigationItem>& items,
                                                 double width) {
  // The limit itself counts as mobile: 600 gives mobile, 600.5 gives desktop.
  const auto mode = width > 600 ? NavigationItemMode::desktop : NavigationItemMode::mobile;
  std::vector<NavigationItem> shown;
  for (const auto& i : items)
    if (std::find(i.modes.begin(), i.modes.end(), mode) != i.modes.end()) shown.push_back(i);
  return shown;
}

std::vector<NavigationItem> moreToolsItems(const std::vector<NavigationItem>& items, double width) {
  const bool mobile = viewModeOf(width) == model::ViewMode::mobile;
  auto has = [](const NavigationItem& i, NavigationItemMode m) {
    return std::find(i.modes.begin(), i.modes.end(), m) != i.modes.end();
  };
  std::vector<NavigationItem> more;
  // With openLogs on, logs has both desktop and more: at width 420 it is offered here, and at 1000
  // it is left out because the navigation itself shows it.
  for (const auto& i : items)
    if (has(i, NavigationItemMode::more) && (!has(i, NavigationItemMode::desktop) || mobile))
      more.push_back(i);
  return more;
}

std::vector<model::Group> shownGroups(model::Mode mode, const std::vector<model::Group>& groups) {
  switch (mode) {
    case model::Mode::global:
      return groups;
    case model::Mode::direct:
      return {};
    case model::Mode::rule:
      break;
  }
  std::vector<model::Group> shown;
  // hidden is optional, and an unset flag does not equal false, so a group without the flag is
  // left out just like a hidden one.
  for (const auto& g : groups)
    if (g.hidden == false && g.name != "GLOBAL") shown.push_back(g);
  return shown;
}

std::size_t pageIndexOf(const std::vector<NavigationItem>& items, PageLabel label) {
  // The test runs before the decrement, so the unsigned index never wraps inside the body: three
  // items are tried as 2, 1, 0, and an empty list falls through to 0.
  for (std::size_t i = items.size(); i-- > 0;)
    if (items[i].label == label) return i;
  return 0;
}

Navigation::Navigation(GlobalState& state)
    : currentGroupsStateProvider([&state] {
        auto& p = state.providers();
        return model::GroupsState{
            shownGroups(p.patchVorneConfigProvider.Read().mode, p.groupsProvider.Read())};
      }),
      navigationsStateProvider([&state] {
        return model::NavigationItemsState{
            navigationItems(state.providers().appSettingProvider.Read().openLogs)};
      }),
      currentNavigationsStateProvider([this, &state] {
        return model::NavigationItemsState{
            shownNavigationItems(navigationsStateProvider.Read().value,
                                 state.providers().viewWidthProvider.Read())};
      }),
      moreToolsSelectorStateProvider([this, &state] {
        return model::MoreToolsSelectorState{moreToolsItems(
            navigationsStateProvider.Read().value, state.providers().viewWidthProvider.Read())};
      }),
      state_(state) {
  auto& p = state.providers();
  // The selector narrows the watch to the mode, the one config field the function above reads.
  currentGroupsStateProvider
      .watch(p.patchVorneConfigProvider, [](const model::VorneConfig& c) { return c.mode; })
      .watch(p.groupsProvider);
  navigationsStateProvider
      .watch(p.appSettingProvider, [](const model::AppSettingProps& s) { return s.openLogs; })
      .watch(currentGroupsStateProvider,
             [](const model::GroupsState& g) { return g.value.empty(); });
  currentNavigationsStateProvider.watch(p.viewWidthProvider).watch(navigationsStateProvider);
  moreToolsSelectorStateProvider.watch(p.viewWidthProvider).watch(navigationsStateProvider);
  // The index is worked out at the change, not when the timer fires. With userPanel current at
  // width 1000, turning openLogs off gives 2 where it was 3. If the current page itself is gone,
  // the index is 0 and toPage then makes the first item current.
  shownHandle_ = currentNavigationsStateProvider.Listen([this](const auto&, const auto& next) {
    if (!pages_) return;
    const std::size_t index = pageIndexOf(next.value, state_.providers().currentPageLabelProvider.Read());
    follow_ = state_.clock().Start(kFollowDelay, [this, index] { toPage(index, true); });
  });
}

// Frame callbacks hold their own share of the flag, so one that runs after this object is gone
// sees false and leaves without touching it.
Navigation::~Navigation() {
  *alive_ = false;
  currentNavigationsStateProvider.Unlisten(shownHandle_);
}

void Navigation::setHomePageController(HomePageController* controller) {
  pages_ = controller;
  // A pending move is dropped with the view, since toPage would still change the label without
  // one.
  if (!controller) follow_.reset();
}

void Navigation::toPage(std::size_t index, bool animate) {
  const auto& items = currentNavigationsStateProvider.Read().value;
  if (index >= items.size()) return;
  auto& p = state_.providers();
  // The label is set before the check for a view, so the chosen page is recorded even while no
  // view exists.
  p.currentPageLabelProvider.Set(items[index].label);
  if (!pages_) return;
  const bool mobile = viewModeOf(p.viewWidthProvider.Read()) == model::ViewMode::mobile;
  if ((p.appSettingProvider.Read().isAnimateToPage && mobile) || animate)
    pages_->animateToPage(index, HomePageController::kAnimation);
  else
    pages_->jumpToPage(index);
}

void Navigation::toProfiles() {
  const auto& items = currentNavigationsStateProvider.Read().value;
  for (std::size_t i = 0; i < items.size(); ++i)
    if (items[i].label == PageLabel::profiles) return toPage(i);
}

void Navigation::updateViewWidth(double width) {
  state_.renderPause().afterNextFrame([this, alive = alive_, width] {
    if (*alive) state_.providers().viewWidthProvider.Set(width);
  });
}

void Navigation::updateSystemColorSchemes(model::ColorSchemes schemes) {
  state_.renderPause().afterNextFrame([this, alive = alive_, schemes = std::move(schemes)] {
    if (*alive) state_.providers().appSchemesProvider.Set(schemes);
  });
}

std::shared_ptr<OneShot<QVariant>> pushRoute(RouteNavigator& navigator, std::string route,
                                             const std::function<bool(const std::string&)>& keep) {
  // Pushing first keeps the stack from being empty while the older routes go.
  auto done = navigator.push(std::move(route));
  // The pushed route is on top; walk down from the one below it.
  while (navigator.depth() > 1) {
    // With a, b, c and the new route, depth is 4, so index 2 (c) is looked at first, then 1, then
    // 0. A keep that accepts only a leaves a and the new route; an empty keep function leaves just
    // the new one.
    const std::size_t below = navigator.depth() - 2;
    if (keep && keep(navigator.routeAt(below))) break;
    navigator.removeAt(below);
  }
  return done;
}

}  // namespace veyra::app::controller
