/*
 * Turns groups, proxies and layout values passed in as arguments into what the proxies page needs.
 * A name is followed through nested groups by findGroup and resolveGroupSelection together, which
 * gives the state that cardTestUrl reads. Sorting by name takes its keys from a PinyinKeys object
 * the caller owns, which fills itself through pinyinSortKey. Apart from constants, the only thing
 * kept between calls here is the transliterator that Pinyin builds on first use.
 */
#include "app/controller/proxies_rules.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <regex>
#include <set>

namespace veyra::app::controller {

using model::GroupType;

bool isAutoSelectType(GroupType type) {
  return type == GroupType::URLTest || type == GroupType::Fallback;
}

std::string resolveGroupSelection(const model::Group& group, const std::string& userChoice) {
  const std::string now = group.now.value_or("");
  if (isAutoSelectType(group.type)) return !now.empty() ? now : userChoice;
  return !userChoice.empty() ? userChoice : now;
}

// The pointer leads into the caller's vector, so it holds only while that vector is alive and
// unchanged. With duplicate names the first group wins.
const model::Group* findGroup(const std::vector<model::Group>& groups, std::string_view name) {
  for (const auto& g : groups)
    if (g.name == name) return &g;
  return nullptr;
}

model::ProxyCardState resolveProxyCardState(const std::vector<model::Group>& groups,
                                            const model::OrderedMap<std::string>& selectedMap,
                                            const std::string& proxyName) {
  model::ProxyCardState state{proxyName, std::nullopt};
  std::set<std::string> seen;
  while (!state.proxyName.empty()) {
    const auto* group = findGroup(groups, state.proxyName);
    // The check comes before the state is touched, so a cycle keeps what the last step set: G1 ->
    // G2 -> G1 stops with the name G1 and the address of G2.
    if (!group || !seen.insert(group->name).second) break;
    const auto* chosen = selectedMap.Find(group->name);
    state.proxyName = resolveGroupSelection(*group, chosen ? *chosen : std::string());
    // Assigned even when this group has no address, so an outer group's address does not outlive
    // the step inward; cardTestUrl then falls back.
    state.testUrl = group->testUrl;
  }
  return state;
}

std::string cardTestUrl(const model::ProxyCardState& state,
                        const std::optional<std::string>& groupTestUrl,
                        const std::string& appTestUrl) {
  if (state.testUrl && !state.testUrl->empty()) return *state.testUrl;
  if (groupTestUrl && !groupTestUrl->empty()) return *groupTestUrl;
  return appTestUrl;
}

std::string proxyDescription(const model::Proxy& proxy, const std::vector<model::Group>& groups,
                             const std::string& leafName) {
  static const std::set<std::string, std::less<>> kinds = {"Selector", "URLTest", "Fallback",
                                                           "LoadBalance", "Relay"};
  if (!kinds.contains(proxy.type) || !findGroup(groups, proxy.name)) return proxy.type;
  return proxy.type + "(" + (leafName.empty() ? "*" : leafName) + ")";
}

std::vector<std::string> distinctNames(const std::vector<model::Proxy>& proxies) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& p : proxies)
    if (seen.insert(p.name).second) out.push_back(p.name);
  return out;
}

namespace {

// Han to toneless lower-case pinyin, ü as v.
icu::Transliterator* Pinyin() {
  // Built once, on the first call. A failed build leaves null for good, so callers have to test
  // the pointer; the static keeps ownership.
  static std::unique_ptr<icu::Transliterator> t = [] {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    // The order of the rules matters. NFC joins letter and marks so that the set can match them as
    // one character, and ü must become v before Latin-ASCII would strip it to u: 绿 goes lǜ, then
    // lv.
    std::unique_ptr<icu::Transliterator> made(icu::Transliterator::createFromRules(
        "veyra-pinyin",
        icu::UnicodeString::fromUTF8(":: Han-Latin ; :: NFC ; [ǖǘǚǜüǕǗǙǛÜ] > v ; "
                                     ":: Latin-ASCII ; :: Lower ;"),
        UTRANS_FORWARD, parse, status));
    if (U_FAILURE(status)) made.reset();
    return made;
  }();
  return t.get();
}

bool IsHan(UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  // && runs left to right, so the status is read after the lookup has set it; a failed lookup
  // counts as not Han.
  return uscript_getScript(c, &status) == USCRIPT_HAN && U_SUCCESS(status);
}

}  // namespace

std::string pinyinSortKey(std::string_view name) {
  const auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), name.size()));
  icu::UnicodeString two;
  int count = 0;
  // White space is dropped but still uses up one of the two places: " 香港" leaves only 香.
  for (int32_t i = 0; i < u.length() && count < 2; ++count) {
    const UChar32 c = u.char32At(i);
    // A character outside the basic plane takes two code units, so stepping by one would split it.
    i += U16_LENGTH(c);
    if (!u_isUWhiteSpace(c)) two.append(c);
  }
  std::string out;
  if (two.isEmpty()) return out;
  const UChar32 first = two.char32At(0);
  const icu::UnicodeString firstText(first);
  // Case is kept here, "Bob" gives "B"; PinyinKeys::of does the lowering.
  if (!IsHan(first) || !Pinyin()) return firstText.toUTF8String(out);
  // A Han second character is read with the first, so a known word keeps its reading; the
  // syllables come apart at white space.
  icu::UnicodeString text = IsHan(two.char32At(two.moveIndex32(0, 1))) ? two : firstText;
  // Rewrites the text in place, 重庆 to "chong qing". When only one character was kept, the look at
  // the second one got U+FFFF from char32At, which is not Han, so the text is the first character
  // alone.
  Pinyin()->transliterate(text);
  int32_t end = 0;
  while (end < text.length() && !u_isUWhiteSpace(text.char32At(end)) && text.char32At(end) != ',')
    end += U16_LENGTH(text.char32At(end));
  icu::UnicodeString syllable(text, 0, end);
  // A Han character without a reading comes through unchanged and then serves as its own key.
  if (syllable.isEmpty() || IsHan(syllable.char32At(0))) return firstText.toUTF8String(out);
  return syllable.toUTF8String(out);
}

// The reference stays valid while other names are added, because an unordered_map does not move
// its elements on a rehash; sortProxiesByName relies on that.
const std::u16string& PinyinKeys::of(const std::string& name) {
  auto it = keys_.find(name);
  if (it != keys_.end()) return it->second;
  auto key = icu::UnicodeString::fromUTF8(pinyinSortKey(name));
  // The root locale keeps the order independent of the user's language, such as the Turkish
  // dotless i.
  key.toLower(icu::Locale::getRoot());
  std::u16string lower(reinterpret_cast<const char16_t*>(key.getBuffer()),
                       static_cast<std::size_t>(key.length()));
  return keys_.emplace(name, std::move(lower)).first->second;
}

bool delayLess(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b) {
  const bool measuredA = a && *a >= 0;
  const bool measuredB = b && *b >= 0;
  if (measuredA != measuredB) return measuredA;
  // Both sides are in the same class here, so measuredA also vouches for b; two unmeasured delays
  // give false both ways.
  return measuredA && *a < *b;
}

bool pinyinKeyLess(const std::u16string& lowerA, const std::u16string& lowerB) {
  return lowerA < lowerB;  // code units in order; a prefix first
}

std::optional<std::int64_t> delayOf(const decltype(model::AppState::delayMap)& map,
                                    const std::string& url, const std::string& proxyName) {
  const auto* inner = map.Find(url);
  if (!inner) return std::nullopt;
  const auto* value = inner->Find(proxyName);
  // The entry is itself an optional, so a present but empty one looks the same to the caller as a
  // missing one.
  return value ? *value : std::nullopt;
}

std::vector<model::Proxy> sortProxiesByName(std::vector<model::Proxy> proxies, PinyinKeys& keys) {
  std::vector<std::pair<const std::u16string*, std::size_t>> keyed;
  keyed.reserve(proxies.size());
  // Keys are looked up before the sort, so comparisons follow pointers and the proxies are moved
  // just once. Members with equal keys end in no fixed order, as std::sort is not stable.
  for (std::size_t i = 0; i < proxies.size(); ++i) keyed.emplace_back(&keys.of(proxies[i].name), i);
  std::sort(keyed.begin(), keyed.end(),
            [](const auto& a, const auto& b) { return pinyinKeyLess(*a.first, *b.first); });
  std::vector<model::Proxy> out;
  out.reserve(proxies.size());
  for (const auto& [k, i] : keyed) out.push_back(std::move(proxies[i]));
  return out;
}

int proxiesColumns(double viewWidth, model::ProxiesLayout layout) {
  // The minimum applies before the layout step, so loose can still reach 1: width 250 gives 1,
  // raised to 2, less 1.
  int c = std::max(2, static_cast<int>(std::ceil(viewWidth / 300)));
  if (layout == model::ProxiesLayout::tight) ++c;
  if (layout == model::ProxiesLayout::loose) --c;
  return c;
}

double proxyCardHeight(model::ProxyCardType type, const LineHeights& lines) {
  // With B 20, S 16 and L 14 the base is 40 + 16 + 16 + 8 + 4 = 84, expand 104 and min 64.
  const double base = 2 * lines.bodyMedium + 16 + lines.bodySmall + 8 + 4;
  switch (type) {
    case model::ProxyCardType::expand:
      return base + lines.labelSmall + 6;
    case model::ProxyCardType::min:
      return base - lines.bodyMedium;
    case model::ProxyCardType::shrink:
      break;
  }
  return base;
}

DelayLook delayLook(const std::optional<std::int64_t>& delay) {
  if (!delay) return {};
  // Zero shows as a test under way, although delayLess ranks it with the measured delays.
  if (*delay == 0) return {DelayLook::spinner, {}, 0};
  if (*delay < 0) return {DelayLook::label, "Timeout", 0xFFF44336};
  return {DelayLook::label, std::to_string(*delay) + " ms",
          *delay < 600 ? 0xFF4CAF50u : 0xFFC57F0Au};
}

bool matchesIconPattern(const std::string& key, const std::string& groupName) {
  try {
    // The key is compiled anew on each call; a malformed one such as "(" throws and ends in the
    // handler below.
    return std::regex_search(groupName, std::regex(key, std::regex::ECMAScript));
  } catch (const std::regex_error&) {
    return false;
  }
}

TabDecision decideTabs(const std::optional<model::ProxiesSelectorState>& previous,
                       const model::ProxiesSelectorState& next) {
  // An equal number of groups keeps the controller even when the names differ.
  if (previous && (*previous == next || previous->groupNames.size() == next.groupNames.size()))
    return {};
  TabDecision d{true, std::nullopt};
  if (next.groupNames.empty()) return d;
  const auto& names = next.groupNames;
  auto it = next.currentGroupName ? std::find(names.begin(), names.end(), *next.currentGroupName)
                                  : names.end();
  // A current name that is unset or no longer listed starts at the first tab.
  d.startIndex = it == names.end() ? 0 : static_cast<int>(it - names.begin());
  return d;
}

}  // namespace veyra::app::controller
