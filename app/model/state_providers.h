// The lasting copies of the app's running state and settings, and the field providers through
// which the screens and the controller read and replace single fields of them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/model/app_settings.h"
#include "app/model/app_state.h"

namespace veyra::app::model {

// Reading a record that start-up has not set yet is a programming error.
class StateNotReady : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Holds the current AppState and Config; both are unset until start-up sets them.
class StateHolder {
 public:
  const AppState& appState() const;  // throws StateNotReady before SetAppState
  const Config& config() const;      // throws StateNotReady before SetConfig
  void SetAppState(AppState state);
  void SetConfig(Config config);

 private:
  std::optional<AppState> appState_;
  std::optional<Config> config_;
};

namespace detail {
template <class T>
struct IsSharedList : std::false_type {};
template <class T>
struct IsSharedList<SharedList<T>> : std::true_type {};

// The providers' change test: numbers, flags and enum values by value, the shared bounded lists
// by identity, none equals none; any other value is a new object and always counts as a change.
template <class V>
bool SameValue(const V& a, const V& b) {
  if constexpr (std::is_arithmetic_v<V> || std::is_enum_v<V> || IsSharedList<V>::value) {
    return a == b;
  } else if constexpr (requires {
                         typename V::value_type;
                         a.has_value();
                       }) {
    if (!a || !b) return !a && !b;
    return SameValue(*a, *b);
  } else {
    return false;
  }
}
}  // namespace detail

// One field of the holder's AppState (R = AppState) or Config (R = Config).
template <class R, class V>
class FieldProvider {
 public:
  using Listener = std::function<void(const V& previous, const V& next)>;

  FieldProvider(std::string_view name, StateHolder& holder, V R::*field)
      : name_(name), holder_(holder), field_(field) {}

  std::string_view name() const { return name_; }

  // The holder's current value itself (read-only; the bounded lists are the holder's lists).
  const V& Read() const { return Record().*field_; }

  // Replaces the value: unless it is the same (see SameValue), notifies the listeners and stores
  // in the holder a copy of its record with only this field changed.
  void Set(V value) {
    const V& current = Read();
    if (detail::SameValue(current, value)) return;
    V previous = current;
    R copy = Record();
    copy.*field_ = std::move(value);
    if constexpr (std::is_same_v<R, AppState>) {
      copy.packages.clear();
      holder_.SetAppState(std::move(copy));
    } else {
      holder_.SetConfig(std::move(copy));
    }
    for (const auto& [id, listener] : listeners_) listener(previous, Read());
  }

  // Returns a handle for Unlisten.
  int Listen(Listener listener) {
    listeners_.emplace(nextId_, std::move(listener));
    return nextId_++;
  }
  void Unlisten(int handle) { listeners_.erase(handle); }
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  const R& Record() const {
    if constexpr (std::is_same_v<R, AppState>)
      return holder_.appState();
    else
      return holder_.config();
  }

  std::string name_;
  StateHolder& holder_;
  V R::*field_;
  std::map<int, Listener> listeners_;
  int nextId_ = 1;
};

template <class V>
using AppStateProvider = FieldProvider<AppState, V>;
template <class V>
using ConfigProvider = FieldProvider<Config, V>;

// The 27 field providers over one holder.
struct StateProviders {
  explicit StateProviders(StateHolder& holder);

  AppStateProvider<bool> initProvider;
  AppStateProvider<PageLabel> currentPageLabelProvider;
  AppStateProvider<ColorSchemes> appSchemesProvider;
  AppStateProvider<std::int64_t> sortNumProvider;
  AppStateProvider<double> viewWidthProvider;
  AppStateProvider<decltype(AppState::delayMap)> delayDataSourceProvider;
  AppStateProvider<std::vector<Group>> groupsProvider;
  AppStateProvider<std::int64_t> checkIpNumProvider;
  AppStateProvider<std::optional<Brightness>> appBrightnessProvider;
  AppStateProvider<std::optional<std::int64_t>> runTimeProvider;
  AppStateProvider<std::vector<ExternalProvider>> providersProvider;
  AppStateProvider<std::optional<std::string>> localIpProvider;
  AppStateProvider<SharedList<Connection>> requestsProvider;
  AppStateProvider<std::int64_t> versionProvider;
  AppStateProvider<SharedList<Log>> logsProvider;
  AppStateProvider<SharedList<TrafficSample>> trafficsProvider;
  AppStateProvider<TrafficSample> totalTrafficProvider;

  ConfigProvider<AppSettingProps> appSettingProvider;
  ConfigProvider<std::vector<Profile>> profilesProvider;
  ConfigProvider<std::optional<std::string>> currentProfileIdProvider;
  ConfigProvider<bool> overrideDnsProvider;
  ConfigProvider<NetworkProps> networkSettingProvider;
  ConfigProvider<VpnProps> vpnSettingProvider;
  ConfigProvider<ThemeProps> themeSettingProvider;
  ConfigProvider<ProxiesStyle> proxiesStyleSettingProvider;
  ConfigProvider<WindowProps> windowSettingProvider;
  ConfigProvider<VorneConfig> patchVorneConfigProvider;

  // Calls `fn` with each provider (listener counts of the life-cycle checks).
  template <class F>
  void ForEach(F&& fn) {
    fn(initProvider), fn(currentPageLabelProvider), fn(appSchemesProvider), fn(sortNumProvider),
        fn(viewWidthProvider), fn(delayDataSourceProvider), fn(groupsProvider),
        fn(checkIpNumProvider), fn(appBrightnessProvider), fn(runTimeProvider),
        fn(providersProvider), fn(localIpProvider), fn(requestsProvider), fn(versionProvider),
        fn(logsProvider), fn(trafficsProvider), fn(totalTrafficProvider), fn(appSettingProvider),
        fn(profilesProvider), fn(currentProfileIdProvider), fn(overrideDnsProvider),
        fn(networkSettingProvider), fn(vpnSettingProvider), fn(themeSettingProvider),
        fn(proxiesStyleSettingProvider), fn(windowSettingProvider), fn(patchVorneConfigProvider);
  }
};

// The initial running state: everything empty or off, the view width and the operating system's
// major version as start-up measured them.
AppState InitialAppState(double viewWidth, std::int64_t osMajorVersion);

}  // namespace veyra::app::model
