/*
 * Holds the app's current state and settings and binds each named provider to one field of one of
 * these two records. A provider keeps a reference to the holder and a member pointer, not a value,
 * so it reads whichever record is current. Providers may be built before the records are set, but
 * reading or setting through them before then throws. The holder must outlive them.
 */
#include "app/model/state_providers.h"

namespace veyra::app::model {

// The reference points into the holder's own storage, so a later SetAppState changes what it
// shows; whoever needs the old value must copy it first, as FieldProvider::Set does.
const AppState& StateHolder::appState() const {
  if (!appState_) throw StateNotReady("AppState read before start-up set it");
  return *appState_;
}
const Config& StateHolder::config() const {
  if (!config_) throw StateNotReady("Config read before start-up set it");
  return *config_;
}
// Replacing a whole record here runs no listeners; they are called only from FieldProvider::Set.
void StateHolder::SetAppState(AppState state) { appState_ = std::move(state); }
void StateHolder::SetConfig(Config config) { config_ = std::move(config); }
// The member pointer's class decides which record a provider replaces. A provider added here must
// also be added to ForEach, which names them by hand.
StateProviders::StateProviders(StateHolder& h)
    : initProvider("initProvider", h, &AppState::isInit),
      currentPageLabelProvider("currentPageLabelProvider", h, &AppState::pageLabel),
      appSchemesProvider("appSchemesProvider", h, &AppState::colorSchemes),
      sortNumProvider("sortNumProvider", h, &AppState::sortNum),
      viewWidthProvider("viewWidthProvider", h, &AppState::viewWidth),
      delayDataSourceProvider("delayDataSourceProvider", h, &AppState::delayMap),
      groupsProvider("groupsProvider", h, &AppState::groups),
      checkIpNumProvider("checkIpNumProvider", h, &AppState::checkIpNum),
      appBrightnessProvider("appBrightnessProvider", h, &AppState::brightness),
      runTimeProvider("runTimeProvider", h, &AppState::runTime),
      providersProvider("providersProvider", h, &AppState::providers),
      localIpProvider("localIpProvider", h, &AppState::localIp),
      requestsProvider("requestsProvider", h, &AppState::requests),
      versionProvider("versionProvider", h, &AppState::version),
      logsProvider("logsProvider", h, &AppState::logs),
      trafficsProvider("trafficsProvider", h, &AppState::traffics),
      totalTrafficProvider("totalTrafficProvider", h, &AppState::totalTraffic),
      appSettingProvider("appSettingProvider", h, &Config::appSetting),
      profilesProvider("profilesProvider", h, &Config::profiles),
      currentProfileIdProvider("currentProfileIdProvider", h, &Config::currentProfileId),
      overrideDnsProvider("overrideDnsProvider", h, &Config::overrideDns),
      networkSettingProvider("networkSettingProvider", h, &Config::networkProps),
      vpnSettingProvider("vpnSettingProvider", h, &Config::vpnProps),
      themeSettingProvider("themeSettingProvider", h, &Config::themeProps),
      proxiesStyleSettingProvider("proxiesStyleSettingProvider", h, &Config::proxiesStyle),
      windowSettingProvider("windowSettingProvider", h, &Config::windowProps),
      patchVorneConfigProvider("patchVorneConfigProvider", h, &Config::patchVorneConfig) {}

AppState InitialAppState(double viewWidth, std::int64_t osMajorVersion) {
  AppState state;
  state.viewWidth = viewWidth;
  // The version field carries the operating system's major version.
  state.version = osMajorVersion;
  return state;
}

}  // namespace veyra::app::model
