// The derived providers the controller layer owns besides the engine-message listener's (tray,
// system-proxy, home and selected-proxy state, the page-current family) and the holders that
// turn their changes into work outside the screens: the system proxy, the tray menu and launch
// at login.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/controller/core_message_listener.h"
#include "app/controller/derived.h"
#include "app/controller/desktop_services.h"
#include "app/controller/global_state.h"
#include "app/model/page_records.h"

namespace veyra::app::controller {

// Up to 600 mobile, up to 840 laptop, above desktop.
model::ViewMode viewModeOf(double width);

// The home frame's navigation index: the current page among the shown items, else 0.
std::size_t currentNavigationIndex(const model::HomeState& home);

class DerivedProviders {
 public:
  using NavigationItems = std::function<std::vector<model::NavigationItem>()>;
  using Decision = std::function<bool(model::PageLabel current, model::ViewMode mode)>;

  // `base`: the current profile, core state and engine-settings state. `shownItems`: the
  // navigation items shown for the width, read (not watched) by the home state.
  DerivedProviders(GlobalState& state, ListenerProviders& base, NavigationItems shownItems);

  ListenerProviders& base;
  Derived<model::OrderedMap<std::string>> selectedMapProvider;
  Derived<model::TrayState> trayStateProvider;
  Derived<model::ProxyState> proxyStateProvider;
  Derived<model::HomeState> homeStateProvider;

  // True when `label` is the current page; otherwise the decision's answer for the current page
  // and the view mode, false without one. One provider per label without a decision; one per
  // call with a decision (it lives as long as this object).
  Derived<bool>& isCurrentPageProvider(model::PageLabel label, Decision decision = {});

 private:
  GlobalState& state_;
  std::map<model::PageLabel, std::unique_ptr<Derived<bool>>> pages_;
  std::vector<std::unique_ptr<Derived<bool>>> decided_;
};

// Points the operating system's proxy at the mixed port while the proxy runs with the system
// proxy setting on, else removes it; fired once at registration. No service: nothing is done.
class SystemProxyHolder {
 public:
  SystemProxyHolder(Derived<model::ProxyState>& proxyState, SystemProxyService* service);
  ~SystemProxyHolder();

 private:
  void Apply(const model::ProxyState& state);
  Derived<model::ProxyState>& source_;
  SystemProxyService* service_;
  int handle_ = 0;
};

// Rebuilds the tray menu when the tray state changes (not at registration).
class TrayHolder {
 public:
  TrayHolder(Derived<model::TrayState>& trayState, std::function<void()> updateTray);
  ~TrayHolder();

 private:
  Derived<model::TrayState>& source_;
  int handle_ = 0;
};

// Follows the auto-launch setting, debounced 600 ms (not at registration).
class AutoLaunchHolder {
 public:
  AutoLaunchHolder(GlobalState& state, LaunchAtLogin* service);
  ~AutoLaunchHolder();

 private:
  GlobalState& state_;
  LaunchAtLogin* service_;
  int handle_ = 0;
};

}  // namespace veyra::app::controller
