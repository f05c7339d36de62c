// The four message tables of the text catalogue, each built on first use and kept for the life
// of the process. Their entries are generated from messages.json by scripts/gen_messages.py.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace veyra::app::l10n {

struct MessageEntry {
  std::string_view key;
  std::string_view text;
};

// Key to text; the texts are static, so views into a table stay valid for ever.
class MessageTable {
 public:
  explicit MessageTable(std::span<const MessageEntry> entries);

  std::optional<std::string_view> Find(std::string_view key) const;
  std::size_t Size() const { return map_.size(); }
  // The keys in ascending order.
  std::vector<std::string_view> Keys() const;

 private:
  std::unordered_map<std::string_view, std::string_view> map_;
};

// The table names in the order of the supported locales.
inline constexpr std::array<std::string_view, 4> kTableNames = {"en", "ja", "ru", "zh_CN"};

// The generated entries of a table name; empty for any other name.
std::span<const MessageEntry> TableEntries(std::string_view tableName);

const MessageTable& enMessages();
const MessageTable& jaMessages();
const MessageTable& ruMessages();
const MessageTable& zhCNMessages();

// The table named exactly `name` (built now if it was not yet), else null.
const MessageTable* findMessageTable(std::string_view name);

}  // namespace veyra::app::l10n
