/*
 * Looks up language and region subtags in two alias tables. Both lookups share one binary search
 * on the exact text, which gives nothing for a subtag without an alias.
 */
#include "app/l10n/deprecated_subtags.h"

#include <algorithm>

namespace veyra::app::l10n {
namespace {

std::optional<std::string_view> Find(std::span<const SubtagAlias> table, std::string_view subtag) {
  // Needs the table in ascending order of subtag; a row out of order could be missed.
  auto it = std::lower_bound(table.begin(), table.end(), subtag,
                             [](const SubtagAlias& a, std::string_view s) { return a.subtag < s; });
  if (it == table.end() || it->subtag != subtag) return std::nullopt;
  return it->preferred;
}

}  // namespace

std::optional<std::string_view> PreferredLanguageSubtag(std::string_view language) {
  return Find(DeprecatedLanguageSubtags(), language);
}

std::optional<std::string_view> PreferredRegionSubtag(std::string_view region) {
  return Find(DeprecatedRegionSubtags(), region);
}

}  // namespace veyra::app::l10n
