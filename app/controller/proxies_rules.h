// The proxies page's rules without state: which member a group uses (also through nested
// groups), which test address a card reads, how members are ordered, how tests are batched,
// the layout numbers of the card grid and the tab controller's decisions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/model/app_settings.h"
#include "app/model/app_state.h"
#include "app/model/engine_views.h"

namespace veyra::app::controller {

// URLTest and Fallback: the engine picks the member, the user's choice only pins one.
bool isAutoSelectType(model::GroupType type);

// The member a group uses: auto-select kinds the engine's `now` (when not empty), else the
// user's choice; the other kinds the user's choice (when not empty), else `now`, else "".
std::string resolveGroupSelection(const model::Group& group, const std::string& userChoice);

// The group of that name, or none.
const model::Group* findGroup(const std::vector<model::Group>& groups, std::string_view name);

// Follows a name through the groups it names to the leaf proxy, taking the test address of the
// innermost group on the way; a name seen twice ends the walk where it stands.
model::ProxyCardState resolveProxyCardState(const std::vector<model::Group>& groups,
                                            const model::OrderedMap<std::string>& selectedMap,
                                            const std::string& proxyName);

// The test address of a card: the resolved state's when not empty, else the group's when not
// empty, else the app's.
std::string cardTestUrl(const model::ProxyCardState& state,
                        const std::optional<std::string>& groupTestUrl,
                        const std::string& appTestUrl);

// A group member's description: "Type(leaf)" ("*" for an empty leaf) when it names a reported
// group of a group kind, else its type.
std::string proxyDescription(const model::Proxy& proxy, const std::vector<model::Group>& groups,
                             const std::string& leafName);

// Consecutive sublists of `size` items, the last one with the rest; none for an empty list.
template <class T>
std::vector<std::vector<T>> splitIntoBatches(const std::vector<T>& items, std::size_t size = 100) {
  std::vector<std::vector<T>> out;
  for (std::size_t i = 0; i < items.size(); i += size)
    out.emplace_back(items.begin() + i, items.begin() + std::min(items.size(), i + size));
  return out;
}

// The distinct member names in first-seen order.
std::vector<std::string> distinctNames(const std::vector<model::Proxy>& proxies);

// The name's sort key: of its first two characters (white space dropped) the first one, a Han
// character as its toneless lower-case pinyin (read over both characters, so a known word keeps
// its reading; ü written v), any other as it is. A character that cannot be read is kept.
std::string pinyinSortKey(std::string_view name);

// Keys by name, made once each; lower-cased for comparison.
class PinyinKeys {
 public:
  const std::u16string& of(const std::string& name);
  std::size_t size() const { return keys_.size(); }

 private:
  std::unordered_map<std::string, std::u16string> keys_;
};

// Strict weak orderings. Delays: measured ones (0 and up) ascending before the absent and the
// negative, which are one class. Keys: lower-cased, by code unit to the end, a prefix first.
bool delayLess(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b);
bool pinyinKeyLess(const std::u16string& lowerA, const std::u16string& lowerB);

// The delay map's entry for a test address and proxy; absent when either level is missing.
std::optional<std::int64_t> delayOf(const decltype(model::AppState::delayMap)& map,
                                    const std::string& url, const std::string& proxyName);

// Sorted copies; the delay of a member is what `delay` gives for its name at sort time.
std::vector<model::Proxy> sortProxiesByName(std::vector<model::Proxy> proxies, PinyinKeys& keys);
template <class DelayOfName>
std::vector<model::Proxy> sortProxiesByDelay(std::vector<model::Proxy> proxies, DelayOfName delay) {
  std::vector<std::pair<std::optional<std::int64_t>, std::size_t>> keyed;
  keyed.reserve(proxies.size());
  for (std::size_t i = 0; i < proxies.size(); ++i) keyed.emplace_back(delay(proxies[i].name), i);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return delayLess(a.first, b.first); });
  std::vector<model::Proxy> out;
  out.reserve(proxies.size());
  for (const auto& [d, i] : keyed) out.push_back(std::move(proxies[i]));
  return out;
}

// ceil(width / 300), at least 2; tight adds one, loose takes one away.
int proxiesColumns(double viewWidth, model::ProxiesLayout layout);

// The measured heights of one line of body medium (B), body small (S) and label small (L).
struct LineHeights {
  double bodyMedium = 0;
  double bodySmall = 0;
  double labelSmall = 0;
};
// base = 2B + 16 + S + 8 + 4; expand base + L + 6; shrink base; min base - B.
double proxyCardHeight(model::ProxyCardType type, const LineHeights& lines);

// What a delay label shows.
struct DelayLook {
  enum Kind { testButton, spinner, label } kind = testButton;
  std::string text;
  std::uint32_t color = 0;  // ARGB; 0 for the theme's
  bool operator==(const DelayLook&) const = default;
};
DelayLook delayLook(const std::optional<std::int64_t>& delay);

// An icon-map key as a case-sensitive regular expression matched anywhere in the group name;
// a key that does not compile never matches.
bool matchesIconPattern(const std::string& key, const std::string& groupName);

// The tab controller's step on a new selector state: keep the controller, or make one at an
// index (none for no groups).
struct TabDecision {
  bool rebuild = false;
  std::optional<int> startIndex;  // with rebuild: none when there are no groups
};
TabDecision decideTabs(const std::optional<model::ProxiesSelectorState>& previous,
                       const model::ProxiesSelectorState& next);

}  // namespace veyra::app::controller
