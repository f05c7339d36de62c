// The app's closed value sets. Each enum knows its own name, its value names in declaration
// order and its wire texts; the text form of a value is "<Enum>.<value>".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "engine/common/errors/error.h"

namespace veyra::app::model {

template <class E>
struct EnumTraits;  // specialised by VEYRA_MODEL_ENUM

template <class E>
concept ModelEnum = std::is_enum_v<E> && requires {
  EnumTraits<E>::kName;
};

namespace detail {
constexpr std::size_t CountItems(std::string_view list) {
  std::size_t n = 1;
  for (char c : list) n += c == ',';
  return n;
}
template <std::size_t N>
constexpr std::array<std::string_view, N> SplitItems(std::string_view list) {
  std::array<std::string_view, N> out{};
  std::size_t i = 0;
  while (i < N) {
    std::size_t end = list.find(',');
    std::string_view item = list.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    out[i++] = item;
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
  return out;
}
}  // namespace detail

// Value names in declaration order (the identifiers, as the text catalogue keys use them).
template <ModelEnum E>
inline constexpr auto kValueNames =
    detail::SplitItems<detail::CountItems(EnumTraits<E>::kValues)>(EnumTraits<E>::kValues);

// Wire texts in declaration order; the value names unless an enum gives its own table.
template <ModelEnum E>
inline constexpr auto kWireTexts = kValueNames<E>;

template <ModelEnum E>
constexpr std::size_t EnumCount() {
  return kValueNames<E>.size();
}

// Every value in declaration order.
template <ModelEnum E>
constexpr std::array<E, EnumCount<E>()> EnumValues() {
  std::array<E, EnumCount<E>()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

template <ModelEnum E>
constexpr std::string_view EnumName() {
  return EnumTraits<E>::kName;
}
template <ModelEnum E>
constexpr std::string_view ValueName(E v) {
  return kValueNames<E>[static_cast<std::size_t>(v)];
}
template <ModelEnum E>
constexpr std::string_view WireText(E v) {
  return kWireTexts<E>[static_cast<std::size_t>(v)];
}
template <ModelEnum E>
constexpr std::size_t Position(E v) {
  return static_cast<std::size_t>(v);
}
template <ModelEnum E>
std::string ToString(E v) {
  std::string out(EnumName<E>());
  out += '.';
  out += ValueName(v);
  return out;
}
template <ModelEnum E>
std::size_t Hash(E v) {
  return std::hash<std::size_t>{}(static_cast<std::size_t>(v)) ^ (EnumCount<E>() << 24);
}

// Payload of a failed enum read; Error::As<EnumDecodeError>() finds it.
struct EnumDecodeError {
  std::string enumName;
  std::string value;  // the text read; empty when no value was given
};

// The read errors of an enum field: an unknown text and a missing required value.
Error UnsupportedEnumValue(std::string_view enumName, std::string_view text,
                           std::span<const std::string_view> wireTexts);
Error MissingEnumValue(std::string_view enumName, std::span<const std::string_view> wireTexts);

// Exact, case-sensitive match against the wire texts.
template <ModelEnum E>
std::optional<E> FindWireText(std::string_view text) {
  for (std::size_t i = 0; i < kWireTexts<E>.size(); ++i)
    if (kWireTexts<E>[i] == text) return static_cast<E>(i);
  return std::nullopt;
}
template <ModelEnum E>
Result<E> FromWireText(std::string_view text) {
  if (auto v = FindWireText<E>(text)) return *v;
  return Unexpected(UnsupportedEnumValue(EnumName<E>(), text, kWireTexts<E>));
}

#define VEYRA_MODEL_ENUM(E, ...)                              \
  enum class E { __VA_ARGS__ };                               \
  template <>                                                 \
  struct EnumTraits<E> {                                      \
    static constexpr std::string_view kName = #E;             \
    static constexpr std::string_view kValues = #__VA_ARGS__; \
  }

VEYRA_MODEL_ENUM(OrderStatus, pending, paid, cancelled, completed, redeemed);
VEYRA_MODEL_ENUM(OrderPeriod, month, quarter, halfYear, year, twoYear, threeYear, oneTime);
VEYRA_MODEL_ENUM(OrderType, new_, renewal, upgrade, reset);
VEYRA_MODEL_ENUM(SupportPlatform, MacOS, Windows, Linux, Android);
VEYRA_MODEL_ENUM(GroupType, Selector, URLTest, Fallback, LoadBalance, Relay);
VEYRA_MODEL_ENUM(Mode, rule, global, direct);
VEYRA_MODEL_ENUM(ViewMode, mobile, laptop, desktop);
VEYRA_MODEL_ENUM(LogLevel, debug, info, warning, error, silent);
VEYRA_MODEL_ENUM(TrafficUnit, B, KB, MB, GB, TB);
VEYRA_MODEL_ENUM(NavigationItemMode, mobile, desktop, more);
VEYRA_MODEL_ENUM(ProxiesSortType, none, delay, name);
VEYRA_MODEL_ENUM(TunStack, gvisor, system, mixed);
VEYRA_MODEL_ENUM(AccessControlMode, acceptSelected, rejectSelected);
VEYRA_MODEL_ENUM(AccessSortType, none, name, time);
VEYRA_MODEL_ENUM(AppMessageType, log, delay, request, loaded);
VEYRA_MODEL_ENUM(InvokeMessageType, protect, process);
VEYRA_MODEL_ENUM(FindProcessMode, always, off);
// `delete` is a keyword here; the value name stays "delete" (table below).
VEYRA_MODEL_ENUM(ChipType, action, delete_);
VEYRA_MODEL_ENUM(CommonCardType, filled, plain);
VEYRA_MODEL_ENUM(ProxiesType, tab, list);
VEYRA_MODEL_ENUM(ProxiesLayout, loose, standard, tight);
VEYRA_MODEL_ENUM(ProxyCardType, expand, shrink, min);
VEYRA_MODEL_ENUM(DnsMode, normal, fakeIp, redirHost, hosts);
VEYRA_MODEL_ENUM(ExternalControllerStatus, close, open);
VEYRA_MODEL_ENUM(KeyboardModifier, alt, capsLock, control, fn, meta, shift);
VEYRA_MODEL_ENUM(HotAction, start, view, mode, proxy, tun);
VEYRA_MODEL_ENUM(ProxiesIconStyle, standard, none, icon);
VEYRA_MODEL_ENUM(RouteMode, bypassPrivate, config);
VEYRA_MODEL_ENUM(ActionMethod, message, initVorne, getIsInit, forceGc, shutdown, validateConfig,
                 updateConfig, getProxies, changeProxy, getTraffic, getTotalTraffic, resetTraffic,
                 asyncTestDelay, getConnections, closeConnections, closeConnection,
                 getExternalProviders, getExternalProvider, updateGeoData, updateExternalProvider,
                 sideLoadExternalProvider, startLog, stopLog, startListener, stopListener,
                 getCountryCode, getMemory, getProfile, setFdMap, setProcessMap, setState, startTun,
                 stopTun, getRunTime, updateDns, getAndroidVpnOptions, getCurrentProfileName);
VEYRA_MODEL_ENUM(AuthorizeCode, none, success, error);
VEYRA_MODEL_ENUM(DebounceTag, addCheckIpNum, applyProfile, autoLaunch, changeProxy, checkIp,
                 handleWill, renderPause, savePreferences, updateVorneConfig, updateDelay,
                 updateGroups);
VEYRA_MODEL_ENUM(DashboardWidget, networkSpeed, outboundMode, trafficUsage, networkDetection,
                 tunButton, systemProxyButton, intranetIp, memoryInfo);
VEYRA_MODEL_ENUM(GeodataLoader, standard, memconservative);
VEYRA_MODEL_ENUM(PageLabel, dashboard, proxies, profiles, logs, tools, userPanel);
VEYRA_MODEL_ENUM(ContainerTransitionType, fade, fadeThrough, sharedAxis);
// The system's light or dark appearance (held by the screen state, never stored).
VEYRA_MODEL_ENUM(Brightness, light, dark);

template <>
inline constexpr auto kValueNames<ChipType> = std::array<std::string_view, 2>{"action", "delete"};
template <>
inline constexpr auto kWireTexts<DnsMode> =
    std::array<std::string_view, 4>{"normal", "fake-ip", "redir-host", "hosts"};
template <>
inline constexpr auto kWireTexts<ExternalControllerStatus> =
    std::array<std::string_view, 2>{"", "127.0.0.1:9090"};

// Data carried by the service panel's order values.
struct OrderStatusInfo {
  int code;
  std::string_view text;
  std::uint32_t color;  // ARGB
};
OrderStatusInfo Info(OrderStatus v);
OrderStatus OrderStatusFromCode(std::int64_t code);  // unknown codes stand for pending

struct OrderTypeInfo {
  int code;
  std::string_view text;
};
OrderTypeInfo Info(OrderType v);
OrderType OrderTypeFromCode(std::int64_t code);  // unknown codes stand for new_

struct OrderPeriodInfo {
  std::string_view key;  // the panel's price key
  std::string_view text;
};
OrderPeriodInfo Info(OrderPeriod v);
OrderPeriod OrderPeriodFromKey(std::string_view key);  // unknown keys stand for month

}  // namespace veyra::app::model
