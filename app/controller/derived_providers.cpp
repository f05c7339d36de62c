/*
 * Computes the combined states that the tray, the system proxy and the home page need from the
 * base providers, and pushes some of them out to the platform. Each provider pairs a function that
 * reads its sources with watches that say which changes call for a new computation; the two are
 * separate, so a newly read field needs a watch to be followed. The holders listen to a provider
 * or to the settings and call a service or callback on change. They unlisten when destroyed, so
 * their sources must outlive them.
 */
#include "app/controller/derived_providers.h"

namespace veyra::app::controller {

using model::DebounceTag;

// Both limits belong to the smaller mode: 600 is mobile, 601 and 840 are laptop, 841 is desktop.
model::ViewMode viewModeOf(double width) {
  if (width <= 600) return model::ViewMode::mobile;
  if (width <= 840) return model::ViewMode::laptop;
  return model::ViewMode::desktop;
}

// The first item with the current label wins. Index 0 is also the answer when the label is missing
// or the list is empty, so a caller must check for an empty list before using it.
std::size_t currentNavigationIndex(const model::HomeState& home) {
  for (std::size_t i = 0; i < home.navigationItems.size(); ++i)
    if (home.navigationItems[i].label == home.pageLabel) return i;
  return 0;
}

DerivedProviders::DerivedProviders(GlobalState& state, ListenerProviders& baseProviders,
                                   NavigationItems shownItems)
    : base(baseProviders),
      selectedMapProvider([this] {
        const auto& p = base.currentProfileProvider.Read();
        // Without a current profile the map is empty, not absent, so readers need no special case.
        return p ? p->selectedMap : model::OrderedMap<std::string>{};
      }),
      trayStateProvider([this, &state] {
        auto& p = state.providers();
        const auto& vorne = p.patchVorneConfigProvider.Read();
        const auto& settings = p.appSettingProvider.Read();
        model::TrayState s;
        s.mode = vorne.mode;
        s.port = vorne.mixedPort;
        s.tunEnable = vorne.tun.enable;
        s.autoLaunch = settings.autoLaunch;
        s.locale = settings.locale;
        s.systemProxy = p.networkSettingProvider.Read().systemProxy;
        s.isStart = p.runTimeProvider.Read().has_value();
        s.brightness = p.appBrightnessProvider.Read();
        s.groups = p.groupsProvider.Read();
        s.selectedMap = selectedMapProvider.Read();
        return s;
      }),
      proxyStateProvider([&state] {
        auto& p = state.providers();
        const auto& network = p.networkSettingProvider.Read();
        return model::ProxyState{p.runTimeProvider.Read().has_value(), network.systemProxy,
                                 network.bypassDomain, p.patchVorneConfigProvider.Read().mixedPort};
      }),
      homeStateProvider([&state, shownItems = std::move(shownItems)] {
        auto& p = state.providers();
        model::HomeState s;
        s.pageLabel = p.currentPageLabelProvider.Read();
        // The callback is optional; without it the state has no navigation items.
        if (shownItems) s.navigationItems = shownItems();
        s.viewMode = viewModeOf(p.viewWidthProvider.Read());
        s.locale = p.appSettingProvider.Read().locale;
        return s;
      }),
      state_(state) {
  auto& p = state.providers();
  // Uses the same empty map for a missing profile as the computation does, so going from no
  // profile to one without selections triggers nothing.
  selectedMapProvider.watch(base.currentProfileProvider, [](const auto& profile) {
    return profile ? profile->selectedMap : model::OrderedMap<std::string>{};
  });
  // Reduces the run time to whether there is one. A change from 1000 to 2000 gives true both times
  // and recomputes nothing; only a start or stop does.
  auto running = [](const std::optional<std::int64_t>& t) { return t.has_value(); };
  // Watching selectedMapProvider computes it at once, because Derived::Listen reads its source
  // first. The base providers must therefore be readable during construction, while the tray state
  // itself waits for its first read.
  trayStateProvider
      .watch(
          p.patchVorneConfigProvider,
          [](const model::VorneConfig& c) { return std::tuple(c.mode, c.mixedPort, c.tun.enable); })
      .watch(p.appSettingProvider,
             [](const model::AppSettingProps& s) { return std::tuple(s.autoLaunch, s.locale); })
      .watch(p.networkSettingProvider, [](const model::NetworkProps& n) { return n.systemProxy; })
      .watch(p.runTimeProvider, running)
      .watch(p.appBrightnessProvider)
      .watch(p.groupsProvider)
      .watch(selectedMapProvider);
  proxyStateProvider.watch(p.runTimeProvider, running)
      .watch(p.networkSettingProvider,
             [](const model::NetworkProps& n) { return std::tuple(n.systemProxy, n.bypassDomain); })
      .watch(p.patchVorneConfigProvider, [](const model::VorneConfig& c) { return c.mixedPort; });
  homeStateProvider.watch(p.currentPageLabelProvider)
      .watch(p.appSettingProvider, [](const model::AppSettingProps& s) { return s.locale; });
}

// Without a decision, callers asking for the same label share one provider, made on first use.
// With a decision, each call makes and keeps a new one. The decision is asked only when the
// current page has another label, and it gets that page and the view mode.
Derived<bool>& DerivedProviders::isCurrentPageProvider(model::PageLabel label, Decision decision) {
  auto make = [this, label](Decision decide) {
    auto d = std::make_unique<Derived<bool>>([this, label, decide] {
      auto& p = state_.providers();
      const auto current = p.currentPageLabelProvider.Read();
      if (current == label) return true;
      if (!decide) return false;
      return decide(current, viewModeOf(p.viewWidthProvider.Read()));
    });
    d->watch(state_.providers().currentPageLabelProvider);
    return d;
  };
  if (decision) return *decided_.emplace_back(make(std::move(decision)));
  auto& slot = pages_[label];
  if (!slot) slot = make({});
  return *slot;
}

SystemProxyHolder::SystemProxyHolder(Derived<model::ProxyState>& proxyState,
                                     SystemProxyService* service)
    : source_(proxyState), service_(service) {
  // Listen does not fire on registration, so the current state has to be applied separately once.
  handle_ = source_.Listen([this](const auto&, const model::ProxyState& next) { Apply(next); });
  Apply(source_.Read());  // no previous value: always differs
}

// Ends the listening only; the system proxy stays as last applied.
SystemProxyHolder::~SystemProxyHolder() { source_.Unlisten(handle_); }

// Runs on any change of the proxy state, so a new port sets the proxy again while it is on.
// Stopping or switching the option off removes it, and a null service makes this a no-op.
void SystemProxyHolder::Apply(const model::ProxyState& state) {
  if (!service_) return;
  if (state.isStart && state.systemProxy)
    service_->setSystemProxy(state.port, state.bassDomain);
  else
    service_->removeSystemProxy();
}

// The callback gets no values and is not called for the initial state, so the first tray update
// must come from elsewhere.
TrayHolder::TrayHolder(Derived<model::TrayState>& trayState, std::function<void()> updateTray)
    : source_(trayState) {
  handle_ = source_.Listen([updateTray = std::move(updateTray)](const auto&, const auto&) {
    if (updateTray) updateTray();
  });
}

TrayHolder::~TrayHolder() { source_.Unlisten(handle_); }

AutoLaunchHolder::AutoLaunchHolder(GlobalState& state, LaunchAtLogin* service)
    : state_(state), service_(service) {
  handle_ = state_.providers().appSettingProvider.Listen(
      [this](const model::AppSettingProps& previous, const model::AppSettingProps& next) {
        // The listener hears about other settings too; without this check, changing the locale
        // would arm a run.
        if (previous.autoLaunch == next.autoLaunch) return;
        const bool enable = next.autoLaunch;
        // A burst ends in one call with the last value: on, then off within 600 ms, gives a single
        // call with false.
        state_.debouncer().debounce(DebounceTag::autoLaunch, [this, enable] {
          if (service_) service_->setLaunchAtLogin(enable);
        });
      });
}

// The pending run captures this, so it must be cancelled before the object goes. Unlistening first
// keeps a new one from being armed.
AutoLaunchHolder::~AutoLaunchHolder() {
  state_.providers().appSettingProvider.Unlisten(handle_);
  state_.debouncer().cancelDebounce(DebounceTag::autoLaunch);
}

}  // namespace veyra::app::controller
