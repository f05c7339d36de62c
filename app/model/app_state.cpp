/*
 * Formats traffic counts, reads public-address answers and gives the state records their equality,
 * hash and text. A byte count flows from Unit, which picks the scale, through NumberText to
 * ToString, and a sample joins two of them under a timestamp. Most records only list their members
 * in a field table, which the macro after it turns into the comparisons and the text; a member
 * left out of the table takes no part in them. IpInfo and DonutChartData are written by hand
 * because their rules differ from memberwise ones. The one piece of shared mutable state is the
 * counter that numbers IpInfo objects.
 */
#include "app/model/app_state.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "app/model/field_table.h"

namespace veyra::app::model {
namespace {

std::uint64_t NextIpInfoSerial() {
  // Atomic so that two threads cannot draw the same serial. Relaxed order is enough, since only
  // the uniqueness of the number matters and no other data is published through it.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

std::int64_t NowMillis() {
  // Wall-clock time, so samples can be set against calendar time; it can step backwards when the
  // system clock is adjusted, so do not rely on it to order samples.
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// A unit is used only once its size is exceeded, so an exact boundary stays in the smaller unit:
// 1024 is B, 1025 is KB, and 1048576 is still KB and prints as 1024KB. The tests run from the
// largest unit down, so the first match is the right one.
TrafficUnit TrafficValue::Unit() const {
  constexpr std::int64_t kKB = 1024, kMB = kKB << 10, kGB = kMB << 10, kTB = kGB << 10;
  if (value > kTB) return TrafficUnit::TB;
  if (value > kGB) return TrafficUnit::GB;
  if (value > kMB) return TrafficUnit::MB;
  if (value <= kKB) return TrafficUnit::B;
  return TrafficUnit::KB;
}

// The unit is chosen from the raw bytes before rounding, so the number may round up to a full 1024
// without moving to the next unit: 1048575 / 1024 is 1023.999, which prints as 1024 with KB. The
// divisors have to match the thresholds in Unit.
std::string TrafficValue::NumberText() const {
  double scaled = static_cast<double>(value);
  switch (Unit()) {
    case TrafficUnit::TB:
      scaled /= 1099511627776.0;
      break;
    case TrafficUnit::GB:
      scaled /= 1073741824.0;
      break;
    case TrafficUnit::MB:
      scaled /= 1048576.0;
      break;
    case TrafficUnit::KB:
      scaled /= 1024.0;
      break;
    case TrafficUnit::B:
      break;
  }
  // Ample for two decimals of any 64-bit count: the longest, the lowest negative value, takes 23
  // characters.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", scaled);
  // The two decimals keep the stripping away from the whole part: 100.00 becomes "100." and then
  // "100", while 1.50 stops at "1.5". Dropping the decimals from the format would turn 100 into 1.
  std::string text = buf;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// NumberText calls Unit as well; both calls see the same value, so the number and its suffix
// agree.
std::string ToString(const TrafficValue& v) {
  return v.NumberText() + std::string(ValueName(v.Unit()));
}
std::size_t Hash(const TrafficValue& v) { return std::hash<std::int64_t>{}(v.value); }

// A missing count becomes 0. The stamp is taken at construction and kept by copies, so two samples
// built at different milliseconds are unequal even with the same counts.
TrafficSample::TrafficSample(std::optional<std::int64_t> upBytes,
                             std::optional<std::int64_t> downBytes)
    : time(NowMillis()), up{upBytes.value_or(0)}, down{downBytes.value_or(0)} {}

// The time is left out, so unequal samples may print the same text.
std::string ToString(const TrafficSample& v) {
  return ToString(v.up) + "↑ " + ToString(v.down) + "↓";
}
// Covers the same three members as the defaulted equality, so equal samples hash alike. A member
// added to the struct joins the equality by itself but has to be added here by hand.
std::size_t Hash(const TrafficSample& v) {
  return std::hash<std::int64_t>{}(v.time) ^ Hash(v.up) ^ Hash(v.down);
}

// clang-format off
VEYRA_MODEL_FIELDS(ColorSchemes,
                   F("lightColorScheme", &ColorSchemes::lightColorScheme),
                   F("darkColorScheme", &ColorSchemes::darkColorScheme));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(ColorSchemes)

IpInfo::IpInfo(std::string ipText, std::string code)
    : ip(std::move(ipText)), countryCode(std::move(code)), serial_(NextIpInfoSerial()) {}
// Looks at the serial alone. Copies carry it along, so editing ip in a copy does not make it
// unequal; build a new IpInfo for a new address.
bool IpInfo::operator==(const IpInfo& other) const { return serial_ == other.serial_; }
// Has to follow operator==, so it hashes the serial and not the texts.
std::size_t IpInfo::Hash() const { return std::hash<std::uint64_t>{}(serial_); }
std::string IpInfo::ToString() const {
  return "IpInfo{ip: " + ip + ", countryCode: " + countryCode + "}";
}

// Succeeds only when both members are present as strings. Each success constructs a new IpInfo
// with its own serial, so reading the same answer twice gives two unequal values.
Result<IpInfo> ipInfoFromJson(const Json& answer, std::string_view countryKey) {
  // Returns a pointer into `answer`, or null when the answer is no object, the key is absent or
  // the member is not a string. The object check comes first because find is meant for objects,
  // and the pointers are used only while `answer` is alive.
  auto text = [&](std::string_view key) -> const std::string* {
    if (!answer.is_object()) return nullptr;
    auto it = answer.find(key);
    return it != answer.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  const std::string* ip = text("ip");
  const std::string* country = text(countryKey);
  // Only presence and type are checked, so an empty string passes.
  if (!ip || !country) return Unexpected("invalid json");
  return IpInfo(*ip, *country);
}

// The three bounded lists compare by identity (SharedList), the rest by value.
// clang-format off
VEYRA_MODEL_FIELDS(AppState,
                   F("isInit", &AppState::isInit),
                   F("pageLabel", &AppState::pageLabel),
                   F("packages", &AppState::packages),
                   F("colorSchemes", &AppState::colorSchemes),
                   F("sortNum", &AppState::sortNum),
                   F("viewWidth", &AppState::viewWidth),
                   F("delayMap", &AppState::delayMap),
                   F("groups", &AppState::groups),
                   F("checkIpNum", &AppState::checkIpNum),
                   F("brightness", &AppState::brightness),
                   F("runTime", &AppState::runTime),
                   F("providers", &AppState::providers),
                   F("localIp", &AppState::localIp),
                   F("requests", &AppState::requests),
                   F("version", &AppState::version),
                   F("logs", &AppState::logs),
                   F("traffics", &AppState::traffics),
                   F("totalTraffic", &AppState::totalTraffic));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(AppState)

// clang-format off
VEYRA_MODEL_FIELDS(LogsState,
                   F("logs", &LogsState::logs),
                   F("keywords", &LogsState::keywords),
                   F("query", &LogsState::query));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(LogsState)

// clang-format off
VEYRA_MODEL_FIELDS(CommonMessage,
                   F("id", &CommonMessage::id),
                   F("text", &CommonMessage::text),
                   F("duration", &CommonMessage::duration, kNoEquality));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(CommonMessage)

bool DonutChartData::operator==(const DonutChartData& other) const {
  // The values are compared exactly, with no tolerance, and a NaN value makes a slice unequal even
  // to itself.
  return value == other.value && color == other.color;
}
// Built from the two members that operator== compares; keep them in step.
std::size_t DonutChartData::Hash() const {
  return HashCombine(std::hash<double>{}(value), std::hash<std::int64_t>{}(color));
}
// The color is not printed, so slices that differ only in color are unequal yet read the same.
std::string DonutChartData::ToString() const {
  std::string out = "DonutChartData{_value: ";
  detail::Codec<double>::Text(out, value);
  return out + "}";
}

// clang-format off
VEYRA_MODEL_FIELDS(StartButtonSelectorState,
                   F("isInit", &StartButtonSelectorState::isInit),
                   F("hasProfile", &StartButtonSelectorState::hasProfile));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(StartButtonSelectorState)

// clang-format off
VEYRA_MODEL_FIELDS(NetworkDetectionState,
                   F("isTesting", &NetworkDetectionState::isTesting),
                   F("ipInfo", &NetworkDetectionState::ipInfo));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(NetworkDetectionState)

// clang-format off
VEYRA_MODEL_FIELDS(TrayState,
                   F("mode", &TrayState::mode),
                   F("port", &TrayState::port),
                   F("autoLaunch", &TrayState::autoLaunch),
                   F("systemProxy", &TrayState::systemProxy),
                   F("tunEnable", &TrayState::tunEnable),
                   F("isStart", &TrayState::isStart),
                   F("locale", &TrayState::locale),
                   F("brightness", &TrayState::brightness),
                   F("groups", &TrayState::groups),
                   F("selectedMap", &TrayState::selectedMap));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(TrayState)

// clang-format off
VEYRA_MODEL_FIELDS(ProxiesSelectorState,
                   F("groupNames", &ProxiesSelectorState::groupNames),
                   F("currentGroupName", &ProxiesSelectorState::currentGroupName));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(ProxiesSelectorState)

// clang-format off
VEYRA_MODEL_FIELDS(GroupNamesState, F("groupNames", &GroupNamesState::groupNames));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(GroupNamesState)

// clang-format off
VEYRA_MODEL_FIELDS(GroupsState, F("value", &GroupsState::value));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(GroupsState)

// clang-format off
VEYRA_MODEL_FIELDS(ProxiesListSelectorState,
                   F("groupNames", &ProxiesListSelectorState::groupNames),
                   F("currentUnfoldSet", &ProxiesListSelectorState::currentUnfoldSet),
                   F("proxiesSortType", &ProxiesListSelectorState::proxiesSortType),
                   F("proxyCardType", &ProxiesListSelectorState::proxyCardType),
                   F("sortNum", &ProxiesListSelectorState::sortNum),
                   F("columns", &ProxiesListSelectorState::columns));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(ProxiesListSelectorState)

// clang-format off
VEYRA_MODEL_FIELDS(ProxyGroupSelectorState,
                   F("testUrl", &ProxyGroupSelectorState::testUrl),
                   F("proxiesSortType", &ProxyGroupSelectorState::proxiesSortType),
                   F("proxyCardType", &ProxyGroupSelectorState::proxyCardType),
                   F("sortNum", &ProxyGroupSelectorState::sortNum),
                   F("groupType", &ProxyGroupSelectorState::groupType),
                   F("proxies", &ProxyGroupSelectorState::proxies),
                   F("columns", &ProxyGroupSelectorState::columns));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(ProxyGroupSelectorState)

// clang-format off
VEYRA_MODEL_FIELDS(ProxiesListHeaderSelectorState,
                   F("offset", &ProxiesListHeaderSelectorState::offset),
                   F("currentIndex", &ProxiesListHeaderSelectorState::currentIndex));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(ProxiesListHeaderSelectorState)

// clang-format off
VEYRA_MODEL_FIELDS(ProxiesActionsState,
                   F("pageLabel", &ProxiesActionsState::pageLabel),
                   F("type", &ProxiesActionsState::type),
                   F("hasProviders", &ProxiesActionsState::hasProviders));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(ProxiesActionsState)

// clang-format off
VEYRA_MODEL_FIELDS(ProxyState,
                   F("isStart", &ProxyState::isStart),
                   F("systemProxy", &ProxyState::systemProxy),
                   F("bassDomain", &ProxyState::bassDomain),
                   F("port", &ProxyState::port));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(ProxyState)

// clang-format off
VEYRA_MODEL_FIELDS(VorneConfigState,
                   F("overrideDns", &VorneConfigState::overrideDns),
                   F("vorneConfig", &VorneConfigState::vorneConfig));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(VorneConfigState)

// clang-format off
VEYRA_MODEL_FIELDS(DashboardState,
                   F("dashboardWidgets", &DashboardState::dashboardWidgets),
                   F("viewWidth", &DashboardState::viewWidth));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(DashboardState)

// clang-format off
VEYRA_MODEL_FIELDS(ProxyCardState,
                   F("proxyName", &ProxyCardState::proxyName),
                   F("testUrl", &ProxyCardState::testUrl));
// clang-format on
VEYRA_MODEL_VALUE_IMPL(ProxyCardState)

}  // namespace veyra::app::model
