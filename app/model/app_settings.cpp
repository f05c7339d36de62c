/*
 * Maps the settings records to and from JSON and supplies their default values. Each record has a
 * field table that pairs a JSON key with a member, so a new member needs a row there as well as
 * its declaration. The key strings are the stored names: renaming one leaves values saved under
 * the old key unread. Config nests the other records, directly or through VpnProps, and is the
 * root of the stored text. Two fields bring their own functions: themeProps, read leniently, and
 * the password of DAV, which goes through the credential store of the JsonContext.
 */
#include "app/model/app_settings.h"

#include "app/model/credential_store.h"
#include "app/model/field_table.h"

namespace veyra::app::model {
namespace {

// Gets a null v when the JSON has no password key, and only then turns to the credential store. A
// password in the JSON wins over a stored one, and its result is final: if it cannot be read as
// text, the error is returned without trying the store.
Result<void> ReadPassword(const Json* v, std::string& out, const JsonContext& ctx) {
  // Settings of earlier versions still carry the password; the next save moves it.
  if (v) return detail::Codec<std::string>::Read(*v, out, ctx);
  if (ctx.credentials) {
    if (auto secret = ctx.credentials->Read(kDavPasswordCredential)) {
      out = std::move(*secret);
      return {};
    }
  }
  // Reached when the context has no store or the store has no entry. Reading then fails rather
  // than passing off an empty password as a real one.
  return Unexpected(detail::TypeError("a text", nullptr));
}

// Has a side effect: turning a DAV into JSON also writes its password to the store whenever the
// context carries one. A caller that wants only the JSON text must pass a context without a store.
std::optional<Json> WritePassword(const std::string& v, const JsonContext& ctx) {
  if (ctx.credentials) ctx.credentials->Write(kDavPasswordCredential, v);
  // No value means no password key in the JSON, which is what later sends ReadPassword to the
  // store.
  return std::nullopt;
}

}  // namespace

const std::vector<DashboardWidget>& defaultDashboardWidgets() {
  // Each new AppSettingProps starts with a copy of this list in this order. As a function-local
  // static it is ready even when another static object is built from it first.
  static const std::vector<DashboardWidget> kValue{
      DashboardWidget::networkSpeed,     DashboardWidget::systemProxyButton,
      DashboardWidget::tunButton,        DashboardWidget::outboundMode,
      DashboardWidget::networkDetection, DashboardWidget::trafficUsage,
      DashboardWidget::intranetIp,
  };
  return kValue;
}

const std::vector<std::string>& defaultBypassDomain() {
  // The numeric patterns cover loopback and the private IPv4 ranges. For 172.16 to 172.31 there
  // are single patterns at both ends, and 172.2* takes in 172.20 to 172.29 at once. Each new
  // NetworkProps copies the list.
  static const std::vector<std::string> kValue{
      "*baidu.com", "*bdstatic.com", "*taobao.com", "api.weixin.qq.com", "*alicdn.com", "localhost",
      "*.local",    "127.*",         "10.*",        "172.16.*",          "172.17.*",    "172.18.*",
      "172.19.*",   "172.2*",        "172.30.*",    "172.31.*",          "192.168.*",
  };
  return kValue;
}

// clang-format off
VEYRA_MODEL_FIELDS(AppSettingProps,
                   F("locale", &AppSettingProps::locale),
                   F("dashboardWidgets", &AppSettingProps::dashboardWidgets, kLenient),
                   F("onlyStatisticsProxy", &AppSettingProps::onlyStatisticsProxy),
                   F("autoLaunch", &AppSettingProps::autoLaunch),
                   F("silentLaunch", &AppSettingProps::silentLaunch),
                   F("autoRun", &AppSettingProps::autoRun),
                   F("openLogs", &AppSettingProps::openLogs),
                   F("closeConnections", &AppSettingProps::closeConnections),
                   F("testUrl", &AppSettingProps::testUrl),
                   F("isAnimateToPage", &AppSettingProps::isAnimateToPage),
                   F("autoCheckUpdate", &AppSettingProps::autoCheckUpdate),
                   F("showLabel", &AppSettingProps::showLabel),
                   F("disclaimerAccepted", &AppSettingProps::disclaimerAccepted),
                   F("minimizeOnExit", &AppSettingProps::minimizeOnExit),
                   F("hidden", &AppSettingProps::hidden));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(AppSettingProps)

// clang-format off
VEYRA_MODEL_FIELDS(NetworkProps,
                   F("systemProxy", &NetworkProps::systemProxy),
                   F("bypassDomain", &NetworkProps::bypassDomain),
                   F("routeMode", &NetworkProps::routeMode));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(NetworkProps)

// clang-format off
VEYRA_MODEL_FIELDS(AccessControl,
                   F("enable", &AccessControl::enable),
                   F("mode", &AccessControl::mode),
                   F("acceptList", &AccessControl::acceptList),
                   F("rejectList", &AccessControl::rejectList),
                   F("sort", &AccessControl::sort),
                   F("isFilterSystemApp", &AccessControl::isFilterSystemApp));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(AccessControl)

// clang-format off
VEYRA_MODEL_FIELDS(VpnProps,
                   F("enable", &VpnProps::enable),
                   F("systemProxy", &VpnProps::systemProxy),
                   F("ipv6", &VpnProps::ipv6),
                   F("allowBypass", &VpnProps::allowBypass),
                   F("accessControl", &VpnProps::accessControl));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(VpnProps)

// clang-format off
VEYRA_MODEL_FIELDS(WindowProps,
                   F("width", &WindowProps::width),
                   F("height", &WindowProps::height),
                   F("top", &WindowProps::top),
                   F("left", &WindowProps::left));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(WindowProps)

// clang-format off
VEYRA_MODEL_FIELDS(ProxiesStyle,
                   F("type", &ProxiesStyle::type),
                   F("sortType", &ProxiesStyle::sortType),
                   F("layout", &ProxiesStyle::layout),
                   F("iconStyle", &ProxiesStyle::iconStyle),
                   F("cardType", &ProxiesStyle::cardType),
                   F("iconMap", &ProxiesStyle::iconMap));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ProxiesStyle)

// clang-format off
VEYRA_MODEL_FIELDS(ThemeProps,
                   F("primaryColor", &ThemeProps::primaryColor),
                   F("themeMode", &ThemeProps::themeMode),
                   F("pureBlack", &ThemeProps::pureBlack));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(ThemeProps)

// clang-format off
VEYRA_MODEL_FIELDS(DAV,
                   F("uri", &DAV::uri, kRequired),
                   F("user", &DAV::user, kRequired),
                   F("password", &DAV::password, kSecret).With(ReadPassword, WritePassword),
                   F("fileName", &DAV::fileName));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(DAV)

// clang-format off
VEYRA_MODEL_FIELDS(HotKeyAction,
                   F("action", &HotKeyAction::action, kRequired),
                   F("key", &HotKeyAction::key),
                   F("modifiers", &HotKeyAction::modifiers));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(HotKeyAction)

// clang-format off
VEYRA_MODEL_FIELDS(Config,
                   F("appSetting", &Config::appSetting),
                   F("profiles", &Config::profiles),
                   F("hotKeyActions", &Config::hotKeyActions),
                   F("currentProfileId", &Config::currentProfileId),
                   F("overrideDns", &Config::overrideDns),
                   F("dav", &Config::dav),
                   F("networkProps", &Config::networkProps),
                   F("vpnProps", &Config::vpnProps),
                   F("themeProps", &Config::themeProps)
                       .With(readLenientSection<ThemeProps>, WriteRecordJson<ThemeProps>),
                   F("proxiesStyle", &Config::proxiesStyle),
                   F("windowProps", &Config::windowProps),
                   F("patchVorneConfig", &Config::patchVorneConfig),
                   F("delVersion", &Config::delVersion));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Config)

const AppSettingProps& defaultAppSettingProps() {
  // Takes its values from the member initialisers in the header, as do the getters below except
  // defaultThemeProps, so a default is changed there. All of them return a reference to one shared
  // constant; copy it to get a record that can be edited.
  static const AppSettingProps kValue;
  return kValue;
}
const NetworkProps& defaultNetworkProps() {
  static const NetworkProps kValue;
  return kValue;
}
const AccessControl& defaultAccessControl() {
  static const AccessControl kValue;
  return kValue;
}
const VpnProps& defaultVpnProps() {
  static const VpnProps kValue;
  return kValue;
}
const ProxiesStyle& defaultProxiesStyle() {
  static const ProxiesStyle kValue;
  return kValue;
}
const WindowProps& defaultWindowProps() {
  static const WindowProps kValue;
  return kValue;
}
const ThemeProps& defaultThemeProps() {
  // The values follow the declaration order of ThemeProps, so reordering its members means
  // reordering them here. The mode and the black flag repeat the member defaults; only the colour
  // differs from a plain ThemeProps.
  static const ThemeProps kValue{defaultPrimaryColor, ThemeMode::dark, false};
  return kValue;
}
const Config& defaultConfig() {
  // Building this calls defaultThemeProps, so the default settings do have a primary colour. They
  // hold no profiles, no current profile id and no backup target, so currentProfileOf returns null
  // for them.
  static const Config kValue;
  return kValue;
}

// The result points into config.profiles. It is valid only while that config lives and its profile
// list is not changed, so never pass a temporary and keep the pointer.
const Profile* currentProfileOf(const Config& config) {
  // The loop dereferences the id, which must not happen while it is unset.
  if (!config.currentProfileId) return nullptr;
  // Iterates by reference; with a copy per step the returned address would dangle.
  for (const auto& p : config.profiles)
    if (p.id == *config.currentProfileId) return &p;
  // An id that matches no profile ends here, so callers cannot tell it from an unset id by the
  // result alone.
  return nullptr;
}

}  // namespace veyra::app::model
