// The home screen's navigation: the pages the app offers, those shown for the window width, the
// groups shown for the mode, the page switch, and the route push of the root navigator.
#pragma once

#include <QVariant>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/controller/clock.h"
#include "app/controller/derived.h"
#include "app/controller/global_state.h"
#include "app/controller/one_shot.h"
#include "app/model/page_records.h"

namespace veyra::app::controller {

// The five items in order; the logs page has modes only with `openLogs`. Icons are code points
// of the icon font in hex ("e5da").
std::vector<model::NavigationItem> navigationItems(bool openLogs);

// The items whose modes hold desktop (width above 600) or mobile.
std::vector<model::NavigationItem> shownNavigationItems(
    const std::vector<model::NavigationItem>& items, double width);

// The items offered in the tools page's More section: those with `more` and either without
// `desktop` or at a mobile width.
std::vector<model::NavigationItem> moreToolsItems(const std::vector<model::NavigationItem>& items,
                                                  double width);

// Rule mode: groups with a hidden flag that is false and a name other than "GLOBAL"; global
// mode: all; direct: none.
std::vector<model::Group> shownGroups(model::Mode mode, const std::vector<model::Group>& groups);

// The last index whose label is `label`; 0 when none.
std::size_t pageIndexOf(const std::vector<model::NavigationItem>& items, model::PageLabel label);

// The paged view of the home frame, made by the screens on its first build.
class HomePageController {
 public:
  static constexpr Millis kAnimation{300};  // cubic (0, 0) (0.58, 1)
  virtual ~HomePageController() = default;
  virtual void jumpToPage(std::size_t index) = 0;
  virtual void animateToPage(std::size_t index, Millis duration) = 0;
};

class Navigation {
 public:
  static constexpr Millis kFollowDelay{200};

  explicit Navigation(GlobalState& state);
  ~Navigation();
  Navigation(const Navigation&) = delete;
  Navigation& operator=(const Navigation&) = delete;

  Derived<model::GroupsState> currentGroupsStateProvider;
  Derived<model::NavigationItemsState> navigationsStateProvider;
  Derived<model::NavigationItemsState> currentNavigationsStateProvider;
  Derived<model::MoreToolsSelectorState> moreToolsSelectorStateProvider;

  // Set on the home pages' first build and kept; cleared by the screens when the view goes.
  // Setting it moves nothing; later changes of the shown items move the view to the current
  // page 200 ms after the change, animated.
  void setHomePageController(HomePageController* controller);
  HomePageController* homePageController() const { return pages_; }

  // Past the last shown item: nothing. Sets the current label; the view animates (300 ms) when
  // asked or with isAnimateToPage at mobile width, else jumps.
  void toPage(std::size_t index, bool animate = false);
  // The shown item labelled profiles, when there is one.
  void toProfiles();
  // After the next frame.
  void updateViewWidth(double width);
  void updateSystemColorSchemes(model::ColorSchemes schemes);

 private:
  GlobalState& state_;
  HomePageController* pages_ = nullptr;
  std::unique_ptr<Timer> follow_;
  int shownHandle_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// A stack of routes (the root navigator), bottom first.
class RouteNavigator {
 public:
  virtual ~RouteNavigator() = default;
  virtual std::size_t depth() const = 0;
  virtual std::string routeAt(std::size_t index) const = 0;
  virtual void removeAt(std::size_t index) = 0;
  // The slot is filled with what the page returns when it is closed.
  virtual std::shared_ptr<OneShot<QVariant>> push(std::string route) = 0;
};

// Pushes `route`, then removes the routes below it from the top down until one passes `keep`;
// the pushed route's completion.
std::shared_ptr<OneShot<QVariant>> pushRoute(RouteNavigator& navigator, std::string route,
                                             const std::function<bool(const std::string&)>& keep);

}  // namespace veyra::app::controller
