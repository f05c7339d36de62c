// The proxies page's providers and the app controller's operations that live with the page:
// the shell and selector states, the effective and pinned choice of each group, the resolved
// card state, delays and descriptions per member, the column count, ordering, delay tests in
// batches, the debounced selection and the tab the page records.
#pragma once

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/controller/app_controller.h"
#include "app/controller/derived.h"
#include "app/controller/global_state.h"
#include "app/controller/proxies_rules.h"

namespace veyra::app::controller {

struct ProxiesDeps {
  GlobalState* state = nullptr;
  Derived<std::optional<model::Profile>>* currentProfile = nullptr;
  Derived<model::OrderedMap<std::string>>* selectedMap = nullptr;
  Derived<model::GroupsState>* currentGroups = nullptr;
  // updateCurrentSelectedMap, selectProxy and updateGroups.
  AppController* app = nullptr;
  // The engine's delay test (a failure or time-out is stored as -1) and the delay setter.
  std::function<QCoro::Task<Result<model::Delay>>(std::string url, std::string proxy)> testDelay;
  std::function<void(const model::Delay&)> setDelay;
  // The view controller's measured line heights.
  std::function<LineHeights()> lineHeights;
};

class ProxiesController {
 public:
  static constexpr std::size_t kBatch = 100;
  using DelayKey = std::pair<std::string, std::optional<std::string>>;  // proxy, group test URL
  using ProxyKey = std::pair<std::string, std::string>;                 // name, type

  explicit ProxiesController(ProxiesDeps deps);
  ~ProxiesController();
  ProxiesController(const ProxiesController&) = delete;
  ProxiesController& operator=(const ProxiesController&) = delete;

  Derived<model::ProxiesActionsState> proxiesActionsStateProvider;
  Derived<model::ProxiesSelectorState> proxiesSelectorStateProvider;
  Derived<model::GroupNamesState> groupNamesStateProvider;
  Derived<std::int64_t> getProxiesColumnsProvider;
  Derived<model::OrderedSet<std::string>> unfoldSetProvider;
  Derived<model::ProxiesListSelectorState> proxiesListSelectorStateProvider;
  Family<std::optional<std::string>, std::string> getRealTestUrlProvider;
  Family<std::string, std::optional<std::string>> getProxyNameProvider;
  Family<std::string, model::ProxyCardState> getProxyCardStateProvider;
  Family<std::string, std::optional<std::string>> getSelectedProxyNameProvider;
  Family<DelayKey, std::optional<std::int64_t>> getDelayProvider;
  Family<ProxyKey, std::string> getProxyDescProvider;
  Family<std::string, model::ProxyGroupSelectorState> proxyGroupSelectorStateProvider;

  // The operations.
  std::int64_t addSortNum();  // the previous value
  std::string getRealTestUrl(const std::optional<std::string>& testUrl);
  model::ProxyCardState getProxyCardState(const std::string& proxyName);
  std::vector<model::Group> getCurrentGroups();
  void updateCurrentGroupName(const std::string& groupName);
  void setProfile(const model::Profile& profile);
  void updateCurrentUnfoldSet(const model::OrderedSet<std::string>& unfoldSet);
  std::vector<model::Proxy> sortProxies(std::vector<model::Proxy> proxies,
                                        const std::optional<std::string>& testUrl);
  std::vector<model::Proxy> sortProxiesByName(std::vector<model::Proxy> proxies);
  std::vector<model::Proxy> sortProxiesByDelay(std::vector<model::Proxy> proxies,
                                               const std::optional<std::string>& testUrl);
  std::optional<std::string> getSelectedProxyName(const std::string& groupName);
  std::int64_t getProxiesColumns();
  double proxyCardHeight(model::ProxyCardType type);

  // One member's test: 0 while it runs, then the engine's answer; nothing for an empty leaf.
  QCoro::Task<> testCardDelay(std::string proxyName, std::optional<std::string> groupTestUrl);
  // The distinct names in batches of 100, each started once the previous one has finished;
  // then addSortNum once.
  QCoro::Task<> testProxiesInBatches(std::vector<model::Proxy> proxies,
                                     std::optional<std::string> testUrl);
  // The tap of a card; LoadBalance and Relay show the notice only.
  void selectProxyOfCard(const std::string& groupName, model::GroupType groupType,
                         const std::string& proxyName);
  // Debounced per group: the last choice of each group reaches the engine, then updateGroups.
  void changeProxyDebounced(const std::string& groupName, const std::string& proxyName);

  // The tab view's current tab: -1 and an index past the shown groups are ignored; else it is
  // kept and, after the next frame, its group's name goes to the profile.
  void recordCurrentTab(int index);
  int currentTab() const { return currentTab_; }
  // The floating button: the members and test address of the current tab's group in the groups
  // shown now (none: nothing tested, the sort number still rises).
  QCoro::Task<> testCurrentTab();

  std::size_t outstandingTests() const { return outstanding_; }

 private:
  QCoro::Task<> RunBatch(std::vector<std::string> names, std::optional<std::string> testUrl);
  model::AppSettingProps Settings() const;

  ProxiesDeps deps_;
  PinyinKeys keys_;
  int currentTab_ = -1;
  std::size_t outstanding_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::controller
