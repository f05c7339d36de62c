/*
 * Turns range text into number pairs for the templates in the header. SplitRanges cuts the text
 * into items, then ParseRangeItem reads each item as one or two bounds. Failures carry
 * ErrIntRanges, either directly or wrapped, so callers can test for that one error.
 */
#include "engine/common/utils/ranges.h"

#include "engine/common/errors/gofmt.h"

namespace veyra::utils {

const Error& ErrIntRanges() {
  static const Error e = Error::New("intRanges error");
  return e;
}

namespace detail {

namespace {
std::string_view Trim(std::string_view s, std::string_view cut) {
  auto b = s.find_first_not_of(cut);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(cut);
  return s.substr(b, e - b + 1);
}

Result<std::uint64_t> ParseBound(std::string_view s) {
  // Blanks and brackets go first, so " 80" and "[80]" both read as 80.
  s = Trim(s, "[ ]");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Rejects an empty bound, a value beyond 64 bits and leftover characters, as in "2/3".
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return Unexpected(ErrIntRanges());
  return v;
}
}  // namespace

Result<std::pair<std::uint64_t, std::uint64_t>> ParseRangeItem(std::string_view item) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dash = item.find('-', start);
    parts.push_back(item.substr(start, dash == std::string_view::npos ? item.npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  // "1-2-3" gives three parts and fails; "-5" gives an empty first part, which ParseBound refuses.
  if (parts.size() > 2) return Unexpected(ErrIntRanges());
  auto a = ParseBound(parts[0]);
  if (!a) return Unexpected(a.error());
  if (parts.size() == 1) return std::pair{*a, *a};
  auto b = ParseBound(parts[1]);
  if (!b) return Unexpected(b.error());
  // Bounds may come in either order: "2000-1000" becomes 1000 to 2000.
  return std::pair{std::min(*a, *b), std::max(*a, *b)};
}

Result<std::vector<std::string_view>> SplitRanges(std::string_view text) {
  text = Trim(text, " \t\r\n\v\f");
  std::vector<std::string_view> items;
  // An empty list means no restriction.
  if (text.empty() || text == "*") return items;
  std::size_t start = 0, count = 0;
  while (true) {
    auto sep = text.find_first_of(",/", start);
    auto item = text.substr(start, sep == std::string_view::npos ? text.npos : sep - start);
    // Empty items count towards the limit although they are not kept: "80,,443" counts 3 and keeps
    // 2.
    ++count;
    if (!item.empty()) items.push_back(item);
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  if (count > 28)
    return Unexpected(Errorf("%w, too many ranges to use, maximum support 28 ranges", ErrIntRanges()));
  return items;
}

}  // namespace detail
}  // namespace veyra::utils
