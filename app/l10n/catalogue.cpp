#include "app/l10n/catalogue.h"

#include <algorithm>
#include <array>

#include "app/l10n/locale.h"
#include "app/l10n/message_table.h"

namespace veyra::app::l10n {
namespace {

struct CatalogueState {
  // Table names; each one's table is the one findMessageTable gives for it.
  std::array<std::string_view, kTableNames.size()> registered{};
  std::size_t count = 0;
  std::string currentLocaleName;
  // The match for currentLocaleName; dropped when the name changes or the registry grows.
  bool matched = false;
  const MessageTable* matchedTable = nullptr;
};

CatalogueState& State() {
  static CatalogueState state;
  return state;
}

const MessageTable* CurrentTable() {
  CatalogueState& s = State();
  if (!s.matched) {
    s.matchedTable = nullptr;
    std::span<const std::string_view> names(s.registered.data(), s.count);
    if (auto name = MatchLocaleName(s.currentLocaleName, names))
      s.matchedTable = findMessageTable(*name);
    s.matched = true;
  }
  return s.matchedTable;
}

}  // namespace

bool loadMessageCatalog(std::string_view localeName) {
  auto name = MatchLocaleName(localeName, kTableNames);
  if (!name) return false;
  // The loader: the tables are part of the app, so loading is building the table.
  findMessageTable(*name);
  CatalogueState& s = State();
  const auto end = s.registered.begin() + s.count;
  if (std::find(s.registered.begin(), end, *name) != end) return true;
  s.registered[s.count++] = *name;
  s.matched = false;
  return true;
}

std::string_view LookupText(std::string_view key, std::string_view defaultText) {
  if (key.empty()) key = defaultText;
  const MessageTable* table = CurrentTable();
  if (!table) return defaultText;
  return table->Find(key).value_or(defaultText);
}

std::string localizedText(std::string_view key, std::string_view defaultText) {
  return std::string(LookupText(key, defaultText));
}

const std::string& CurrentLocaleName() { return State().currentLocaleName; }

void SetCurrentLocaleName(std::string name) {
  CatalogueState& s = State();
  if (name != s.currentLocaleName) s.matched = false;
  s.currentLocaleName = std::move(name);
}

std::vector<std::string_view> RegisteredTableNames() {
  const CatalogueState& s = State();
  return {s.registered.begin(), s.registered.begin() + s.count};
}

}  // namespace veyra::app::l10n
