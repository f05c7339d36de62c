// The running state of the app that is never stored, the traffic records, the small records of
// the pages and the selector states the screens rebuild from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/app_settings.h"
#include "app/model/engine_views.h"
#include "app/model/record.h"
#include "app/model/vorne_config.h"

namespace veyra::app::model {

// A list that keeps at most `max` entries; adding to a full list drops the oldest first.
template <class T>
class BoundedList {
 public:
  explicit BoundedList(std::size_t max) : max_(max) {}
  void Add(T item) {
    if (max_ == 0) return;
    if (items_.size() >= max_) items_.pop_front();
    items_.push_back(std::move(item));
  }
  std::size_t max() const { return max_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const T& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::size_t max_;
  std::deque<T> items_;
};

// A bounded list shared between its owner and the records that show it; records compare it by
// identity, since its owner changes it in place. Append gives a new identity around the same
// storage, so a change is seen while every earlier copy still sees the later items.
template <class T>
class SharedList {
 public:
  explicit SharedList(std::size_t max)
      : list_(std::make_shared<BoundedList<T>>(max)), id_(std::make_shared<char>()) {}
  BoundedList<T>& operator*() const { return *list_; }
  BoundedList<T>* operator->() const { return list_.get(); }
  // Adds to the shared storage (dropping the oldest when full) and returns a copy of a new
  // identity over it; this object keeps its own identity. O(1) whatever the capacity.
  SharedList Append(T item) const {
    list_->Add(std::move(item));
    SharedList next = *this;
    next.id_ = std::make_shared<char>();
    return next;
  }
  friend bool operator==(const SharedList& a, const SharedList& b) { return a.id_ == b.id_; }
  const void* identity() const { return id_.get(); }

 private:
  std::shared_ptr<BoundedList<T>> list_;
  std::shared_ptr<char> id_;
};
template <class T>
std::string ToString(const SharedList<T>& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& e : *list) {
    if (!first) out += ", ";
    first = false;
    out += ToString(e);
  }
  return out + "]";
}
template <class T>
std::size_t Hash(const SharedList<T>& list) {
  return std::hash<const void*>{}(list.identity());
}

// A byte count shown with its unit ("1.5KB"); the value is bytes.
struct TrafficValue {
  std::int64_t value = 0;
  TrafficUnit Unit() const;
  std::string NumberText() const;  // two decimals at most, trailing zeros dropped
  friend bool operator==(const TrafficValue&, const TrafficValue&) = default;
};
std::string ToString(const TrafficValue& v);
std::size_t Hash(const TrafficValue& v);

// One traffic measurement, stamped with the time it was made.
struct TrafficSample {
  std::int64_t time = 0;  // milliseconds since the epoch
  TrafficValue up;
  TrafficValue down;

  TrafficSample(std::optional<std::int64_t> upBytes = {},
                std::optional<std::int64_t> downBytes = {});
  friend bool operator==(const TrafficSample&, const TrafficSample&) = default;
};
std::string ToString(const TrafficSample& v);  // "<up>↑ <down>↓"
std::size_t Hash(const TrafficSample& v);

// Colour schemes offered by the system, as ARGB seed colours of the toolkit's schemes.
struct ColorSchemes {
  std::optional<std::int64_t> lightColorScheme;
  std::optional<std::int64_t> darkColorScheme;

  VEYRA_MODEL_VALUE(ColorSchemes);
};

// The public address and its country; every IpInfo made is distinct (equal only to itself and
// its copies), so a fresh lookup always counts as a change.
struct IpInfo {
  std::string ip;
  std::string countryCode;

  IpInfo(std::string ip, std::string countryCode);
  VEYRA_MODEL_VALUE(IpInfo);  // text form "IpInfo{ip: ..., countryCode: ...}"

 private:
  std::uint64_t serial_;
};

// Readers of the answers of public IP-information services: "ip" and the service's country
// member ("country_code" or "country"), both texts; anything else fails with "invalid json".
Result<IpInfo> ipInfoFromJson(const Json& answer, std::string_view countryKey);
inline Result<IpInfo> ipInfoFromCountryCode(const Json& answer) {
  return ipInfoFromJson(answer, "country_code");
}
inline Result<IpInfo> ipInfoFromCountry(const Json& answer) {
  return ipInfoFromJson(answer, "country");
}

struct AppState {
  bool isInit = false;
  PageLabel pageLabel = PageLabel::dashboard;
  std::vector<std::string> packages;  // nothing fills it on this platform
  ColorSchemes colorSchemes;
  std::int64_t sortNum = 0;
  double viewWidth = 0;
  // test address -> proxy name -> last delay (ms, -1 after a failed test)
  OrderedMap<OrderedMap<std::optional<std::int64_t>>> delayMap;
  std::vector<Group> groups;
  std::int64_t checkIpNum = 0;
  std::optional<Brightness> brightness;
  std::optional<std::int64_t> runTime;
  std::vector<ExternalProvider> providers;
  std::optional<std::string> localIp;
  SharedList<Connection> requests{1000};
  std::int64_t version = 0;
  SharedList<Log> logs{1000};
  SharedList<TrafficSample> traffics{30};
  TrafficSample totalTraffic;

  VEYRA_MODEL_VALUE(AppState);
};

struct LogsState {
  std::vector<Log> logs;
  std::vector<std::string> keywords;
  std::string query;

  VEYRA_MODEL_VALUE(LogsState);
};

// A transient message; equal when id and text are equal.
struct CommonMessage {
  std::string id;
  std::string text;
  Duration duration = std::chrono::seconds(3);

  VEYRA_MODEL_VALUE(CommonMessage);
};

// One slice of the traffic-usage chart; text form "DonutChartData{_value: ...}".
struct DonutChartData {
  double value = 0;
  std::int64_t color = 0;  // ARGB

  VEYRA_MODEL_VALUE(DonutChartData);
};

struct StartButtonSelectorState {
  bool isInit = false;
  bool hasProfile = false;
  VEYRA_MODEL_VALUE(StartButtonSelectorState);
};

struct NetworkDetectionState {
  bool isTesting = false;
  std::optional<IpInfo> ipInfo;
  VEYRA_MODEL_VALUE(NetworkDetectionState);
};

struct TrayState {
  Mode mode = Mode::rule;
  std::int64_t port = 0;
  bool autoLaunch = false;
  bool systemProxy = false;
  bool tunEnable = false;
  bool isStart = false;
  std::optional<std::string> locale;
  std::optional<Brightness> brightness;
  std::vector<Group> groups;
  OrderedMap<std::string> selectedMap;
  VEYRA_MODEL_VALUE(TrayState);
};

struct ProxiesSelectorState {
  std::vector<std::string> groupNames;
  std::optional<std::string> currentGroupName;
  VEYRA_MODEL_VALUE(ProxiesSelectorState);
};

struct GroupNamesState {
  std::vector<std::string> groupNames;
  VEYRA_MODEL_VALUE(GroupNamesState);
};

struct GroupsState {
  std::vector<Group> value;
  VEYRA_MODEL_VALUE(GroupsState);
};

struct ProxiesListSelectorState {
  std::vector<std::string> groupNames;
  OrderedSet<std::string> currentUnfoldSet;
  ProxiesSortType proxiesSortType = ProxiesSortType::none;
  ProxyCardType proxyCardType = ProxyCardType::shrink;
  std::int64_t sortNum = 0;
  std::int64_t columns = 0;
  VEYRA_MODEL_VALUE(ProxiesListSelectorState);
};

struct ProxyGroupSelectorState {
  std::optional<std::string> testUrl;
  ProxiesSortType proxiesSortType = ProxiesSortType::none;
  ProxyCardType proxyCardType = ProxyCardType::shrink;
  std::int64_t sortNum = 0;
  GroupType groupType = GroupType::Selector;
  std::vector<Proxy> proxies;
  std::int64_t columns = 0;
  VEYRA_MODEL_VALUE(ProxyGroupSelectorState);
};

struct ProxiesListHeaderSelectorState {
  double offset = 0;
  std::int64_t currentIndex = 0;
  VEYRA_MODEL_VALUE(ProxiesListHeaderSelectorState);
};

struct ProxiesActionsState {
  PageLabel pageLabel = PageLabel::dashboard;
  ProxiesType type = ProxiesType::tab;
  bool hasProviders = false;
  VEYRA_MODEL_VALUE(ProxiesActionsState);
};

struct ProxyState {
  bool isStart = false;
  bool systemProxy = false;
  std::vector<std::string> bassDomain;  // the bypass patterns
  std::int64_t port = 0;
  VEYRA_MODEL_VALUE(ProxyState);
};

struct VorneConfigState {
  bool overrideDns = false;
  VorneConfig vorneConfig;
  VEYRA_MODEL_VALUE(VorneConfigState);
};

struct DashboardState {
  std::vector<DashboardWidget> dashboardWidgets;
  double viewWidth = 0;
  VEYRA_MODEL_VALUE(DashboardState);
};

struct ProxyCardState {
  std::string proxyName;
  std::optional<std::string> testUrl;
  VEYRA_MODEL_VALUE(ProxyCardState);
};

}  // namespace veyra::app::model
