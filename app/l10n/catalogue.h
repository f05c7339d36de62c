// The process-wide state of the text catalogue: the registry of loaded tables, the current
// locale name and the lookup. UI thread only; nothing here locks or throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veyra::app::l10n {

// Registers the table that serves `localeName` (the name, its canonical form or its language
// part matching a table name) and returns true; false, with the registry untouched, when no
// table serves it.
bool loadMessageCatalog(std::string_view localeName);

// The text of `key` in the current locale, else `defaultText`. An empty key is replaced by the
// default text, so callers that compute a key pass it as its own default.
std::string localizedText(std::string_view key, std::string_view defaultText);

// As localizedText, for callers whose default outlives the result (string literals).
std::string_view LookupText(std::string_view key, std::string_view defaultText);

// The name of the last load, as it was asked for (en_US stays en_US); empty before any load.
const std::string& CurrentLocaleName();
void SetCurrentLocaleName(std::string name);

// The table names registered so far, in the order of their first load.
std::vector<std::string_view> RegisteredTableNames();

}  // namespace veyra::app::l10n
