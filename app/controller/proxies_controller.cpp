/*
 * Builds the proxies page's states as values derived from the app's providers and carries out the
 * page's actions on them. A Derived holds a computation and watches its sources; a Family holds
 * one such value per key, such as a group or a member. A card resolves to a leaf name and a test
 * URL, and that pair is what a delay is stored and looked up by. A tap is stored at once but
 * reaches the engine through the debouncer. Suspended work shares alive_, which the destructor
 * clears, and checks it before touching the controller again.
 */
#include "app/controller/proxies_controller.h"

#include "app/controller/one_shot.h"
#include "app/l10n/app_localizations.h"

namespace veyra::app::controller {

using model::DebounceTag;
using model::GroupType;

namespace {
// Keeps the order of the groups, so a position in the names is the position recordCurrentTab and
// testCurrentTab use in the group list.
std::vector<std::string> NamesOf(const std::vector<model::Group>& groups) {
  std::vector<std::string> names;
  names.reserve(groups.size());
  for (const auto& g : groups) names.push_back(g.name);
  return names;
}
}  // namespace

// The computations capture this and read deps_, but deps_ is declared after the providers and so
// is initialised after them. Nothing may run a computation or dereference deps_ in the initialiser
// list; that is why the watches of the plain providers are added in the body, while the families
// add theirs when a key's value is built.
ProxiesController::ProxiesController(ProxiesDeps deps)
    : proxiesActionsStateProvider([this] {
        auto& p = deps_.state->providers();
        return model::ProxiesActionsState{p.currentPageLabelProvider.Read(),
                                          p.proxiesStyleSettingProvider.Read().type,
                                          !p.providersProvider.Read().empty()};
      }),
      proxiesSelectorStateProvider([this] {
        // Without a current profile the names are still listed and only the selected group name is
        // missing.
        const auto& profile = deps_.currentProfile->Read();
        return model::ProxiesSelectorState{NamesOf(deps_.currentGroups->Read().value),
                                           profile ? profile->currentGroupName : std::nullopt};
      }),
      groupNamesStateProvider(
          [this] { return model::GroupNamesState{NamesOf(deps_.currentGroups->Read().value)}; }),
      getProxiesColumnsProvider([this]() -> std::int64_t {
        auto& p = deps_.state->providers();
        return proxiesColumns(p.viewWidthProvider.Read(),
                              p.proxiesStyleSettingProvider.Read().layout);
      }),
      unfoldSetProvider([this] {
        const auto& profile = deps_.currentProfile->Read();
        return profile ? profile->unfoldSet : model::OrderedSet<std::string>{};
      }),
      proxiesListSelectorStateProvider([this] {
        auto& p = deps_.state->providers();
        const auto& style = p.proxiesStyleSettingProvider.Read();
        return model::ProxiesListSelectorState{groupNamesStateProvider.Read().groupNames,
                                               unfoldSetProvider.Read(),
                                               style.sortType,
                                               style.cardType,
                                               p.sortNumProvider.Read(),
                                               getProxiesColumnsProvider.Read()};
      }),
      getRealTestUrlProvider([this](const std::optional<std::string>& url) {
        // The key is captured by value because the Derived outlives the reference passed to this
        // factory.
        auto d = std::make_unique<Derived<std::string>>([this, url] {
          // A missing URL and an empty one are treated alike: both fall back to the app setting.
          if (url && !url->empty()) return *url;
          return deps_.state->providers().appSettingProvider.Read().testUrl;
        });
        d->watch(deps_.state->providers().appSettingProvider,
                 [](const model::AppSettingProps& s) { return s.testUrl; });
        return d;
      }),
      getProxyNameProvider([this](const std::string& group) {
        auto d = std::make_unique<Derived<std::optional<std::string>>>(
            [this, group]() -> std::optional<std::string> {
              // No entry gives nullopt, while an entry holding an empty string, which
              // selectProxyOfCard stores to unpin, is returned as it is.
              const auto* chosen = deps_.selectedMap->Read().Find(group);
              if (!chosen) return std::nullopt;
              return *chosen;
            });
        d->watch(*deps_.selectedMap);
        return d;
      }),
      getProxyCardStateProvider([this](const std::string& name) {
        auto d = std::make_unique<Derived<model::ProxyCardState>>([this, name] {
          return resolveProxyCardState(deps_.state->providers().groupsProvider.Read(),
                                       deps_.selectedMap->Read(), name);
        });
        d->watch(deps_.state->providers().groupsProvider).watch(*deps_.selectedMap);
        return d;
      }),
      getSelectedProxyNameProvider([this](const std::string& group) {
        auto d = std::make_unique<Derived<std::optional<std::string>>>(
            [this, group]() -> std::optional<std::string> {
              // Looks in groupsProvider rather than in the shown groups, so a group the page
              // leaves out still resolves. An unknown group gives nullopt.
              const auto* g = findGroup(deps_.state->providers().groupsProvider.Read(), group);
              if (!g) return std::nullopt;
              // A group without an entry and one that was unpinned both arrive here as an empty
              // pin.
              return resolveGroupSelection(*g, getProxyNameProvider(group).Read().value_or(""));
            });
        d->watch(deps_.state->providers().groupsProvider).watch(getProxyNameProvider(group));
        return d;
      }),
      getDelayProvider([this](const DelayKey& key) {
        auto d = std::make_unique<Derived<std::optional<std::int64_t>>>([this, key] {
          const auto& s = getProxyCardStateProvider(key.first).Read();
          // The resolved card's own URL wins, then the URL in the key, then the app setting. A
          // card with neither of the first two is therefore looked up under the app's test URL,
          // where testCardDelay stored it.
          const std::string url = s.testUrl && !s.testUrl->empty()
                                      ? *s.testUrl
                                      : getRealTestUrlProvider(key.second).Read();
          return delayOf(deps_.state->providers().delayDataSourceProvider.Read(), url, s.proxyName);
        });
        // The three sources cover what can change the answer: the leaf the card resolves to, the
        // fallback URL and the stored delays.
        d->watch(getProxyCardStateProvider(key.first))
            .watch(getRealTestUrlProvider(key.second))
            .watch(deps_.state->providers().delayDataSourceProvider);
        return d;
      }),
      getProxyDescProvider([this](const ProxyKey& key) {
        auto d = std::make_unique<Derived<std::string>>([this, key] {
          // A stand-alone Proxy with just the key's name and type is enough here; the leaf name
          // comes from the card state and may be empty, in which case a LoadBalance card reads
          // "LoadBalance(*)".
          model::Proxy proxy;
          proxy.name = key.first;
          proxy.type = key.second;
          return proxyDescription(proxy, deps_.state->providers().groupsProvider.Read(),
                                  getProxyCardStateProvider(key.first).Read().proxyName);
        });
        d->watch(deps_.state->providers().groupsProvider)
            .watch(getProxyCardStateProvider(key.first));
        return d;
      }),
      proxyGroupSelectorStateProvider([this](const std::string& group) {
        auto d = std::make_unique<Derived<model::ProxyGroupSelectorState>>([this, group] {
          auto& p = deps_.state->providers();
          const auto& style = p.proxiesStyleSettingProvider.Read();
          model::ProxyGroupSelectorState s;
          s.proxiesSortType = style.sortType;
          s.proxyCardType = style.cardType;
          s.sortNum = p.sortNumProvider.Read();
          s.columns = getProxiesColumnsProvider.Read();
          // For a group that isn't shown, the type, URL and members keep their defaults, so the
          // page gets an empty list rather than an error.
          if (const auto* g = findGroup(deps_.currentGroups->Read().value, group)) {
            s.testUrl = g->testUrl;
            s.groupType = g->type;
            s.proxies = g->all;
          }
          return s;
        });
        auto& p = deps_.state->providers();
        // The selector picks the two style fields this state reads; the layout reaches it through
        // the column count instead.
        d->watch(*deps_.currentGroups)
            .watch(p.proxiesStyleSettingProvider,
                   [](const model::ProxiesStyle& s) { return std::pair(s.sortType, s.cardType); })
            .watch(p.sortNumProvider)
            .watch(getProxiesColumnsProvider);
        return d;
      }),
      deps_(std::move(deps)) {
  // deps_ is set from here on. Each source read by a computation above needs its watch below; a
  // new read without one would leave a stale value.
  auto& p = deps_.state->providers();
  proxiesActionsStateProvider.watch(p.currentPageLabelProvider)
      .watch(p.proxiesStyleSettingProvider, [](const model::ProxiesStyle& s) { return s.type; })
      .watch(p.providersProvider, [](const auto& list) { return list.empty(); });
  proxiesSelectorStateProvider.watch(*deps_.currentGroups).watch(*deps_.currentProfile);
  groupNamesStateProvider.watch(*deps_.currentGroups);
  getProxiesColumnsProvider.watch(p.viewWidthProvider)
      .watch(p.proxiesStyleSettingProvider, [](const model::ProxiesStyle& s) { return s.layout; });
  unfoldSetProvider.watch(*deps_.currentProfile);
  proxiesListSelectorStateProvider.watch(groupNamesStateProvider)
      .watch(unfoldSetProvider)
      .watch(p.proxiesStyleSettingProvider,
             [](const model::ProxiesStyle& s) { return std::pair(s.sortType, s.cardType); })
      .watch(p.sortNumProvider)
      .watch(getProxiesColumnsProvider);
}

// The flag goes down first. Coroutines and frame callbacks hold their own copy of the pointer, so
// they can still read it once the members are gone.
ProxiesController::~ProxiesController() {
  *alive_ = false;
  deps_.state->debouncer().cancelAll(DebounceTag::changeProxy);
}

model::AppSettingProps ProxiesController::Settings() const {
  return deps_.state->providers().appSettingProvider.Read();
}

// The sort number is an input of the list and group states, so raising it makes them recompute
// after new delays. With 4 stored, this stores 5 and returns 4.
std::int64_t ProxiesController::addSortNum() {
  auto& sortNum = deps_.state->providers().sortNumProvider;
  const std::int64_t previous = sortNum.Read();
  sortNum.Set(previous + 1);
  return previous;
}

std::string ProxiesController::getRealTestUrl(const std::optional<std::string>& testUrl) {
  return getRealTestUrlProvider(testUrl).Read();
}

model::ProxyCardState ProxiesController::getProxyCardState(const std::string& proxyName) {
  return getProxyCardStateProvider(proxyName).Read();
}

std::vector<model::Group> ProxiesController::getCurrentGroups() {
  return deps_.currentGroups->Read().value;
}

void ProxiesController::updateCurrentGroupName(const std::string& groupName) {
  const auto& profile = deps_.currentProfile->Read();
  // Writing an unchanged name would replace the profile list for nothing. A profile that has no
  // group name yet differs from every name, so its first one is stored.
  if (!profile || profile->currentGroupName == groupName) return;
  model::Profile copy = *profile;
  copy.currentGroupName = groupName;
  copy.isUpdating = false;
  setProfile(copy);
}

void ProxiesController::setProfile(const model::Profile& profile) {
  auto& profiles = deps_.state->providers().profilesProvider;
  // The qualification is required: inside the class the plain name finds this member and not the
  // free function that returns the updated list.
  profiles.Set(controller::setProfile(profiles.Read(), profile));
}

void ProxiesController::updateCurrentUnfoldSet(const model::OrderedSet<std::string>& unfoldSet) {
  const auto& profile = deps_.currentProfile->Read();
  if (!profile) return;
  model::Profile copy = *profile;
  copy.unfoldSet = unfoldSet;
  copy.isUpdating = false;
  setProfile(copy);
}

std::vector<model::Proxy> ProxiesController::sortProxies(
    std::vector<model::Proxy> proxies, const std::optional<std::string>& testUrl) {
  switch (deps_.state->providers().proxiesStyleSettingProvider.Read().sortType) {
    case model::ProxiesSortType::name:
      return sortProxiesByName(std::move(proxies));
    case model::ProxiesSortType::delay:
      return sortProxiesByDelay(std::move(proxies), testUrl);
    // Without a sort type the members keep the order in which they came.
    case model::ProxiesSortType::none:
      break;
  }
  return proxies;
}

std::vector<model::Proxy> ProxiesController::sortProxiesByName(std::vector<model::Proxy> proxies) {
  return controller::sortProxiesByName(std::move(proxies), keys_);
}

std::vector<model::Proxy> ProxiesController::sortProxiesByDelay(
    std::vector<model::Proxy> proxies, const std::optional<std::string>& testUrl) {
  // The delays as they are now, read without making a provider per member.
  const auto& map = deps_.state->providers().delayDataSourceProvider.Read();
  const auto& groups = deps_.state->providers().groupsProvider.Read();
  const auto& selected = deps_.selectedMap->Read();
  const std::string app = Settings().testUrl;
  return controller::sortProxiesByDelay(std::move(proxies), [&](const std::string& name) {
    // Uses the same card resolution and the same cardTestUrl call as testCardDelay, so a measured
    // delay is found under the leaf and URL it was stored with.
    const auto s = resolveProxyCardState(groups, selected, name);
    return delayOf(map, cardTestUrl(s, testUrl, app), s.proxyName);
  });
}

std::optional<std::string> ProxiesController::getSelectedProxyName(const std::string& groupName) {
  return getSelectedProxyNameProvider(groupName).Read();
}

std::int64_t ProxiesController::getProxiesColumns() { return getProxiesColumnsProvider.Read(); }

double ProxiesController::proxyCardHeight(model::ProxyCardType type) {
  // Without a line height callback the defaults of LineHeights are used.
  return controller::proxyCardHeight(type, deps_.lineHeights ? deps_.lineHeights() : LineHeights{});
}

QCoro::Task<> ProxiesController::testCardDelay(std::string proxyName,
                                               std::optional<std::string> groupTestUrl) {
  // The copy lives in the coroutine frame, so it can be read after the controller has been
  // destroyed.
  auto alive = alive_;
  const auto s = getProxyCardState(proxyName);
  // Returning before the setter and the counter leaves no 0 behind for a card that has nothing to
  // test.
  if (s.proxyName.empty()) co_return;
  const std::string url = cardTestUrl(s, groupTestUrl, Settings().testUrl);
  // Stored before the first suspension, so a caller that starts the test sees 0 as soon as the
  // call returns.
  deps_.setDelay(model::Delay{s.proxyName, url, 0});
  ++outstanding_;
  auto result = co_await deps_.testDelay(url, s.proxyName);
  // Must stay the first step after the wait, because the counter and the setter below belong to
  // the controller.
  if (!*alive) co_return;
  --outstanding_;
  deps_.setDelay(result ? *result : model::Delay{s.proxyName, url, -1});
}

// Starts one test per name without waiting in between and resumes when the last one ends. The
// counter and the slot are shared, so they outlive this frame if a test ends later.
QCoro::Task<> ProxiesController::RunBatch(std::vector<std::string> names,
                                          std::optional<std::string> testUrl) {
  auto done = std::make_shared<OneShot<bool>>();
  // Set to the full size before the first start. Counting up while starting could reach zero early
  // when a test ends at once, as it does for an empty leaf.
  auto left = std::make_shared<std::size_t>(names.size());
  for (auto& name : names) {
    // The lambda captures nothing and takes its data as parameters, which are copied into the
    // coroutine frame. Captures would die with the temporary lambda at the end of the statement,
    // while the test is still running.
    [](ProxiesController* self, std::string n, std::optional<std::string> url,
       std::shared_ptr<OneShot<bool>> slot, std::shared_ptr<std::size_t> count,
       std::shared_ptr<bool> alive) -> QCoro::Task<> {
      co_await self->testCardDelay(std::move(n), std::move(url));
      if (--*count == 0) slot->Set(true);
    }(this, std::move(name), testUrl, done, left, alive_);
  }
  // If each test has ended already, or there were no names, there is nothing to wait for; with no
  // names the slot would not be set at all.
  if (*left > 0) co_await done->Wait();
}

QCoro::Task<> ProxiesController::testProxiesInBatches(std::vector<model::Proxy> proxies,
                                                      std::optional<std::string> testUrl) {
  auto alive = alive_;
  // With 251 members of which one is listed twice, 250 names remain and run as 100, 100 and 50.
  for (auto& batch : splitIntoBatches(distinctNames(proxies), kBatch)) {
    co_await RunBatch(std::move(batch), testUrl);
    // Neither the next batch nor the sort number may be touched once the controller is gone.
    if (!*alive) co_return;
  }
  addSortNum();
}

void ProxiesController::selectProxyOfCard(const std::string& groupName, GroupType groupType,
                                          const std::string& proxyName) {
  // Returns before anything is stored or scheduled.
  if (groupType == GroupType::LoadBalance || groupType == GroupType::Relay) {
    deps_.state->showNotice(l10n::AppLocalizations().notSelectedTip());
    return;
  }
  std::string chosen = proxyName;
  // Compares with the pin, not with the member in use. If an automatic group uses A and is pinned
  // to B, tapping B clears the pin and tapping A pins A.
  if (isAutoSelectType(groupType) && getProxyNameProvider(groupName).Read() == proxyName)
    chosen.clear();
  deps_.app->updateCurrentSelectedMap(groupName, chosen);
  changeProxyDebounced(groupName, chosen);
}

void ProxiesController::changeProxyDebounced(const std::string& groupName,
                                             const std::string& proxyName) {
  auto* app = deps_.app;
  auto alive = alive_;
  // The group name is part of the key, so taps in one group replace each other and leave another
  // group's waiting choice alone.
  deps_.state->debouncer().debounce(DebounceTag::changeProxy, groupName,
                                    [app, alive, groupName, proxyName] {
                                      [](AppController* a, std::shared_ptr<bool> live,
                                         std::string g, std::string p) -> QCoro::Task<> {
                                        co_await a->selectProxy(std::move(g), std::move(p));
                                        // A controller destroyed during the selection stops the
                                        // refresh that would follow, not the selection itself.
                                        if (!*live) co_return;
                                        co_await a->updateGroups();
                                      }(app, alive, groupName, proxyName);
                                    });
}

void ProxiesController::recordCurrentTab(int index) {
  if (index < 0) return;
  const auto groups = getCurrentGroups();
  // The sign is checked above, before this cast to an unsigned type.
  if (static_cast<std::size_t>(index) >= groups.size()) return;
  currentTab_ = index;
  auto alive = alive_;
  // The name is captured now, so the profile gets the group that was at this index when the tab
  // was recorded, even if the groups change before the frame.
  deps_.state->renderPause().afterNextFrame([this, alive, name = groups[index].name] {
    if (*alive) updateCurrentGroupName(name);
  });
}

// Not a coroutine itself: the members and URL are copied into the parameters of
// testProxiesInBatches, so the local group list may end with this call.
QCoro::Task<> ProxiesController::testCurrentTab() {
  const auto groups = getCurrentGroups();
  // The recorded index is checked again because the groups may have become fewer since. Index 1
  // with a single group left tests nothing.
  if (currentTab_ < 0 || static_cast<std::size_t>(currentTab_) >= groups.size())
    return testProxiesInBatches({}, std::nullopt);
  const auto& g = groups[currentTab_];
  return testProxiesInBatches(g.all, g.testUrl);
}

}  // namespace veyra::app::controller
