// The app's persistent settings: one Config record, stored as one JSON text under "config".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/profile.h"
#include "app/model/record.h"
#include "app/model/vorne_config.h"

namespace veyra::app::model {

// An HTTP address that answers with an empty 204 response.
inline constexpr std::string_view kDefaultTestUrl = "https://www.gstatic.com/generate_204";

const std::vector<DashboardWidget>& defaultDashboardWidgets();
const std::vector<std::string>& defaultBypassDomain();

struct AppSettingProps {
  std::optional<std::string> locale;  // "en" or "zh_CN"; none follows the system
  std::vector<DashboardWidget> dashboardWidgets = defaultDashboardWidgets();  // lenient
  bool onlyStatisticsProxy = true;
  bool autoLaunch = false;
  bool silentLaunch = false;
  bool autoRun = false;
  bool openLogs = false;
  bool closeConnections = true;
  std::string testUrl{kDefaultTestUrl};
  bool isAnimateToPage = true;
  bool autoCheckUpdate = true;
  bool showLabel = false;
  bool disclaimerAccepted = false;
  bool minimizeOnExit = true;
  bool hidden = false;

  VEYRA_MODEL_RECORD(AppSettingProps);
};

struct NetworkProps {
  bool systemProxy = true;
  std::vector<std::string> bypassDomain = defaultBypassDomain();
  RouteMode routeMode = RouteMode::bypassPrivate;

  VEYRA_MODEL_RECORD(NetworkProps);
};

struct AccessControl {
  bool enable = false;
  AccessControlMode mode = AccessControlMode::rejectSelected;
  std::vector<std::string> acceptList;
  std::vector<std::string> rejectList;
  AccessSortType sort = AccessSortType::none;
  bool isFilterSystemApp = true;

  VEYRA_MODEL_RECORD(AccessControl);
};

struct VpnProps {
  bool enable = true;
  bool systemProxy = true;
  bool ipv6 = false;
  bool allowBypass = true;
  AccessControl accessControl;

  VEYRA_MODEL_RECORD(VpnProps);
};

struct WindowProps {
  double width = 410;
  double height = 690;
  std::optional<double> top;
  std::optional<double> left;

  VEYRA_MODEL_RECORD(WindowProps);
};

struct ProxiesStyle {
  ProxiesType type = ProxiesType::tab;
  ProxiesSortType sortType = ProxiesSortType::none;
  ProxiesLayout layout = ProxiesLayout::standard;
  ProxiesIconStyle iconStyle = ProxiesIconStyle::standard;
  ProxyCardType cardType = ProxyCardType::shrink;
  OrderedMap<std::string> iconMap;

  VEYRA_MODEL_RECORD(ProxiesStyle);
};

VEYRA_MODEL_ENUM(ThemeMode, system, light, dark);

inline constexpr std::int64_t defaultPrimaryColor = 0xFF1976D2;

// The member defaults are the reader's: no primary colour (defaultThemeProps has one).
struct ThemeProps {
  std::optional<std::int64_t> primaryColor;  // 32-bit ARGB
  ThemeMode themeMode = ThemeMode::dark;
  bool pureBlack = false;

  VEYRA_MODEL_RECORD(ThemeProps);
};

// Entry name of the backup target's password in the credential store.
inline constexpr std::string_view kDavPasswordCredential = "veyra.dav.password";

// The backup target. The password never enters the JSON: the writer puts it into the credential
// store of the JsonContext, the reader takes it from there (or from a "password" key that older
// settings still hold). The text form hides it.
struct DAV {
  std::string uri;
  std::string user;
  std::string password;
  std::string fileName = "backup.zip";

  VEYRA_MODEL_RECORD(DAV);
};

struct HotKeyAction {
  HotAction action = HotAction::start;
  std::optional<std::int64_t> key;
  OrderedSet<KeyboardModifier> modifiers;

  VEYRA_MODEL_RECORD(HotKeyAction);
};

const AppSettingProps& defaultAppSettingProps();
const NetworkProps& defaultNetworkProps();
const AccessControl& defaultAccessControl();
const VpnProps& defaultVpnProps();
const ProxiesStyle& defaultProxiesStyle();
const WindowProps& defaultWindowProps();
const ThemeProps& defaultThemeProps();

struct Config {
  AppSettingProps appSetting;
  std::vector<Profile> profiles;
  std::vector<HotKeyAction> hotKeyActions;
  std::optional<std::string> currentProfileId;
  bool overrideDns = false;
  std::optional<DAV> dav;
  NetworkProps networkProps;
  VpnProps vpnProps;
  ThemeProps themeProps = defaultThemeProps();  // lenient
  ProxiesStyle proxiesStyle;
  WindowProps windowProps;
  VorneConfig patchVorneConfig;
  std::optional<std::string> delVersion;

  VEYRA_MODEL_RECORD(Config);
};

const Config& defaultConfig();

// The first profile whose id is the current profile id, or none.
const Profile* currentProfileOf(const Config& config);

}  // namespace veyra::app::model
