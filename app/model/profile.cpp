/*
 * Creates profiles, gives them and their usage records a JSON form through field tables, and reads
 * what a subscription server or the engine reports about them. Usage from the header is read
 * leniently: a bad piece counts as zero. The engine's value and the file name header are read
 * strictly and can fail. For the file name, the header is first split into a map of parameters,
 * and the extended name is then percent-decoded and checked as UTF-8.
 */
#include "app/model/profile.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <map>
#include <vector>

#include "app/model/field_table.h"

namespace veyra::app::model {

// clang-format off
VEYRA_MODEL_FIELDS(SubscriptionInfo,
                   F("upload", &SubscriptionInfo::upload),
                   F("download", &SubscriptionInfo::download),
                   F("total", &SubscriptionInfo::total),
                   F("expire", &SubscriptionInfo::expire));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(SubscriptionInfo)

// clang-format off
VEYRA_MODEL_FIELDS(Profile,
                   F("id", &Profile::id, kRequired),
                   F("label", &Profile::label),
                   F("currentGroupName", &Profile::currentGroupName),
                   F("url", &Profile::url),
                   F("lastUpdateDate", &Profile::lastUpdateDate),
                   F("autoUpdateDuration", &Profile::autoUpdateDuration, kRequired),
                   F("subscriptionInfo", &Profile::subscriptionInfo),
                   F("autoUpdate", &Profile::autoUpdate),
                   F("selectedMap", &Profile::selectedMap),
                   F("unfoldSet", &Profile::unfoldSet),
                   F("isUpdating", &Profile::isUpdating, kNoJson | kNoEquality));
// clang-format on
VEYRA_MODEL_RECORD_IMPL(Profile)

Profile newProfile(std::string url) {
  Profile p;
  // Strictly increasing within the process, so two profiles made in one millisecond differ.
  static std::atomic<std::int64_t> last{0};
  std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // With the last id at 1000 and the clock also at 1000, the new id is max(1000, 1001) = 1001.
  // When another thread gets in first, the failed exchange reloads prev and the id is worked out
  // again. A clock that steps back still gives rising ids.
  std::int64_t prev = last.load();
  std::int64_t id;
  do id = std::max(now, prev + 1);
  while (!last.compare_exchange_weak(prev, id));
  p.id = std::to_string(id);
  p.url = std::move(url);
  p.autoUpdateDuration = std::chrono::hours(24);
  p.autoUpdate = true;
  return p;
}

namespace {

std::string_view Trim(std::string_view s, std::string_view blanks = " \t\r\n\f\v") {
  auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

// Takes a whole decimal number or nothing. A leading "+" is removed because from_chars does not
// accept one. "1.5e10" stops at the dot, short of the end, and gives none, as does a number too
// large for 64 bits.
std::optional<std::int64_t> ParseWhole(std::string_view s) {
  s = Trim(s, " \t");
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The leading bits give the length of the sequence; 0 means that the byte cannot start one.
    // For the bytes E4 B8 AD, E4 >> 4 is 14, so three bytes are expected, and B8 and AD both shift
    // down to 2, the mark of a continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test also stops a sequence cut off by the end of the text before the loop below
    // reads past it.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

Result<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must exist, so "%4" at the end fails just as "%zz" does. A "+" is not special
    // and stays a plus.
    if (i + 2 >= s.size() || HexDigit(s[i + 1]) < 0 || HexDigit(s[i + 2]) < 0)
      return Unexpected("Illegal percent encoding in URI");
    int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    // For "%20" this is 2 * 16 + 0 = 32, a blank.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Checked on the finished text, because one character may be spread over several escapes.
  if (!ValidUtf8(out)) return Unexpected("Invalid UTF-8 byte");
  return out;
}

// The parameters of a header value "type; name=value; name="quoted"".
Result<std::map<std::string, std::optional<std::string>>> ParseHeaderParameters(
    std::string_view s) {
  auto fail = [] { return Unexpected("Failed to parse header value"); };
  // The cursor shared by the helpers below; they capture it by reference and move it forward.
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t b = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';' && s[i] != '=') ++i;
    return s.substr(b, i - b);
  };
  std::map<std::string, std::optional<std::string>> params;
  blanks();
  // The disposition type runs to the first blank, tab or ";" ("=" included, unlike names).
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';') ++i;
  blanks();
  while (i < s.size()) {
    // Each turn must start at a semicolon. In "filename=a b" the value ends at the blank, the next
    // character is "b", and the header is refused.
    if (s[i] != ';') return fail();
    ++i;
    blanks();
    // A semicolon at the very end is allowed and adds no parameter.
    if (i >= s.size()) break;
    std::string name(token());
    // Lower-casing lets "FILENAME" match the lookup. The cast to unsigned char is needed because
    // tolower is undefined for negative values.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    blanks();
    // Stays none for a name without "=", which keeps it apart from an empty value.
    std::optional<std::string> value;
    if (i < s.size() && s[i] == '=') {
      ++i;
      blanks();
      std::string v;
      if (i < s.size() && s[i] == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          char c = s[i++];
          // A backslash takes the next character as it is, so an escaped quote does not end the
          // value. Semicolons and blanks need no escape within quotes.
          if (c == '\\' && i < s.size()) {
            v += s[i++];
          } else if (c == '"') {
            closed = true;
            break;
          } else {
            v += c;
          }
        }
        if (!closed) return fail();
      } else {
        std::size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != ';') ++i;
        v = std::string(s.substr(b, i - b));
      }
      value = std::move(v);
    }
    blanks();
    params[name] = std::move(value);
  }
  return params;
}

}  // namespace

Result<std::optional<SubscriptionInfo>> subscriptionInfoFromEngine(const Json* value) {
  if (!value || value->is_null()) return std::optional<SubscriptionInfo>{};
  if (!value->is_object()) return Unexpected(detail::TypeError("an object", value));
  static constexpr std::pair<const char*, std::int64_t SubscriptionInfo::*> kKeys[] = {
      {"Upload", &SubscriptionInfo::upload},
      {"Download", &SubscriptionInfo::download},
      {"Total", &SubscriptionInfo::total},
      {"Expire", &SubscriptionInfo::expire},
  };
  SubscriptionInfo info;
  for (const auto& [key, member] : kKeys) {
    auto it = value->find(key);
    // A missing or null key leaves the member at 0; a value of the wrong kind fails the whole
    // read.
    if (it == value->end() || it->is_null()) continue;
    if (auto r = detail::Codec<std::int64_t>::Read(*it, info.*member, {}); !r)
      return Unexpected(detail::AtKey(r.error(), key));
  }
  return std::optional<SubscriptionInfo>(info);
}

SubscriptionInfo subscriptionInfoFromHeader(std::optional<std::string_view> header) {
  SubscriptionInfo info;
  if (!header) return info;
  std::map<std::string, std::optional<std::int64_t>, std::less<>> table;
  std::string_view rest = *header;
  while (true) {
    auto semi = rest.find(';');
    std::string_view piece = Trim(rest.substr(0, semi));
    auto eq = piece.find('=');
    if (eq != std::string_view::npos) {
      std::string_view number = piece.substr(eq + 1);
      // The number ends at a second "=", so "-2=9" is read as -2.
      number = number.substr(0, number.find('='));
      // Stored even when the number is bad, so "upload=5; upload=x" ends as 0 and not 5. The key
      // is not trimmed before its "=", so "upload = 5" goes under a different key.
      table[std::string(piece.substr(0, eq))] = ParseWhole(number);
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  auto get = [&](std::string_view key) -> std::int64_t {
    auto it = table.find(key);
    return it != table.end() && it->second ? *it->second : 0;
  };
  info.upload = get("upload");
  info.download = get("download");
  info.total = get("total");
  info.expire = get("expire");
  return info;
}

Result<std::optional<std::string>> fileNameFromContentDisposition(
    std::optional<std::string_view> header) {
  if (!header) return std::optional<std::string>{};
  auto params = ParseHeaderParameters(*header);
  if (!params) return Unexpected(params.error());
  if (auto it = params->find("filename*"); it != params->end() && it->second) {
    const std::string& v = *it->second;
    // Without the two adjacent quotes the extended name is passed over and the plain "filename" is
    // tried. The character set named before them is not consulted.
    auto sep = v.find("''");
    if (sep != std::string::npos) {
      std::string_view second = std::string_view(v).substr(sep + 2);
      second = second.substr(0, second.find("''"));
      auto decoded = PercentDecode(second);
      if (!decoded) return Unexpected(decoded.error());
      return std::optional<std::string>(std::move(*decoded));
    }
  }
  // The plain name is returned without percent-decoding.
  if (auto it = params->find("filename"); it != params->end() && it->second)
    return std::optional<std::string>(*it->second);
  return std::optional<std::string>{};
}

}  // namespace veyra::app::model
