/*
 * Builds one hash map per language from static entries and hands it out by function or by exact
 * name. Each table is a function-local static, whose first initialisation C++ makes thread-safe;
 * later calls return the same object, so its address identifies the table.
 */
#include "app/l10n/message_table.h"

#include <algorithm>

namespace veyra::app::l10n {

MessageTable::MessageTable(std::span<const MessageEntry> entries) {
  map_.reserve(entries.size());
  // emplace keeps the first text if a key comes twice.
  for (const MessageEntry& e : entries) map_.emplace(e.key, e.text);
}

std::optional<std::string_view> MessageTable::Find(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string_view> MessageTable::Keys() const {
  std::vector<std::string_view> keys;
  keys.reserve(map_.size());
  for (const auto& [key, text] : map_) keys.push_back(key);
  // The hash map has no fixed order; sorting lets the key lists of two tables be compared
  // directly.
  std::sort(keys.begin(), keys.end());
  return keys;
}

const MessageTable& enMessages() {
  static const MessageTable table(TableEntries("en"));
  return table;
}
const MessageTable& jaMessages() {
  static const MessageTable table(TableEntries("ja"));
  return table;
}
const MessageTable& ruMessages() {
  static const MessageTable table(TableEntries("ru"));
  return table;
}
const MessageTable& zhCNMessages() {
  static const MessageTable table(TableEntries("zh_CN"));
  return table;
}

const MessageTable* findMessageTable(std::string_view name) {
  if (name == "en") return &enMessages();
  if (name == "ja") return &jaMessages();
  if (name == "ru") return &ruMessages();
  if (name == "zh_CN") return &zhCNMessages();
  return nullptr;
}

}  // namespace veyra::app::l10n
