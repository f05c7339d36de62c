/*
 * Turns the usage header's text into four 64-bit numbers. The text is stripped of spaces and
 * lowercased once, then cut at semicolons, and each piece at its first equals sign. A value goes
 * through an exact integer parse first and a floating-point parse second, whose result is
 * truncated and clamped into range. A value that neither accepts becomes an error, which the
 * reader logs before going on to the next piece, so a bad item leaves the other fields as they
 * were.
 */
#include "engine/adapter/provider/subscription_info.h"

#include <locale.h>
#include <stdlib.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "engine/common/errors/gofmt.h"
#include "engine/log/log.h"

namespace veyra::adapter::provider {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Folds the case of a only: b must be given in lowercase letters, because its characters are
// compared as they stand.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != b[i]) return false;
  return true;
}

// A base-10 integer: an optional sign and decimal digits, nothing else.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // A second sign is caught here, so "--1" is no integer.
  for (char c : s)
    if (!IsDigit(c)) return std::nullopt;
  // Parsed as the negative magnitude so the lowest value fits.
  std::uint64_t mag = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
  // A magnitude beyond 64 bits, such as 99999999999999999999, ends here, and parseValue then hands
  // the text to ParseFloat.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (!neg && mag > kMax) return std::nullopt;
  if (neg && mag > kMax + 1) return std::nullopt;
  // A magnitude of 2^63 does not fit a positive int64, so the minimum is returned directly instead
  // of being converted and negated.
  if (neg)
    return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                           : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1_0.5" moves through 0, _, 0, !, 0 and passes; in "1._5"
  // the underscore meets '!' and fails.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      ((s[1] | 0x20) == 'b' || (s[1] | 0x20) == 'o' || (s[1] | 0x20) == 'x')) {
    i = 2;
    saw = '0';
    hex = (s[1] | 0x20) == 'x';
  }
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i]) || (hex && IsHexDigit(s[i]))) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

locale_t CLocale() {
  // Made once and kept for the life of the process. With it strtod_l takes '.' as the decimal
  // point whatever locale the program has set.
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

// A floating-point text: decimal with optional exponent, hexadecimal with a binary exponent,
// or the words for infinity and not-a-number; too large a number is no number.
std::optional<double> ParseFloat(std::string_view s) {
  {
    std::string_view t = s;
    bool sign = !t.empty() && (t[0] == '+' || t[0] == '-');
    bool neg = sign && t[0] == '-';
    if (sign) t.remove_prefix(1);
    if (EqualFold(t, "inf") || EqualFold(t, "infinity"))
      return neg ? -std::numeric_limits<double>::infinity()
                 : std::numeric_limits<double>::infinity();
    // A signed "nan" is not taken here; it falls through to the scan below, which finds no digits
    // and refuses it.
    if (!sign && EqualFold(t, "nan")) return std::numeric_limits<double>::quiet_NaN();
  }
  std::string clean;  // the text less its underscores, for strtod
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  bool hex = false;
  // At least one character must follow the prefix. A bare "0x" is scanned as decimal instead,
  // stops at the 'x' and fails the length check.
  if (i + 2 < s.size() && s[i] == '0' && (s[i + 1] | 0x20) == 'x') {
    hex = true;
    clean += "0x";
    i += 2;
  }
  bool digits = false, dot = false, underscores = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      // The second point stays unread, so "1.2.3" fails the length check further down.
      if (dot) break;
      dot = true;
      clean += c;
    } else if (IsDigit(c) || (hex && IsHexDigit(c))) {
      digits = true;
      clean += c;
    } else {
      break;
    }
  }
  if (!digits) return std::nullopt;
  // The marker depends on the base because 'e' is itself a hexadecimal digit: "0x1.8P1" is 1.5
  // times 2, which is 3.
  if (i < s.size() && (s[i] | 0x20) == (hex ? 'p' : 'e')) {
    clean += s[i++];
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    bool expDigits = false;
    for (; i < s.size() && (IsDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      expDigits = true;
      clean += s[i];
    }
    if (!expDigits) return std::nullopt;
  } else if (hex) {
    return std::nullopt;  // a hexadecimal mantissa needs its exponent
  }
  if (i != s.size() || (underscores && !UnderscoreOK(s))) return std::nullopt;
  // strtod_l sets errno on a range error but does not clear it on success, so an old ERANGE must
  // be wiped first.
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(clean.c_str(), &end, CLocale());
  if (end != clean.c_str() + clean.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;  // underflow rounds and stands
  return v;
}

std::int64_t Truncate(double v) {
  if (std::isnan(v)) return 0;
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // Both limits are tested before the cast, since converting an out-of-range double to an integer
  // is undefined. Infinities end at the limits too.
  if (v >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

Result<std::int64_t> parseValue(std::string_view text) {
  // Integers go first because a double has 53 bits of precision: 9007199254740993 would come back
  // as 9007199254740992.
  if (auto n = ParseInt(text)) return *n;
  if (auto f = ParseFloat(text)) return Truncate(*f);
  return Unexpected(Sprintf("failed to parse value '%s'", text));
}

SubscriptionInfo NewSubscriptionInfo(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    // Spaces go even from inside a number, so "1 000" reads as 1000. A later warning quotes this
    // reduced, lowercase text.
    if (c == ' ') continue;
    s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  SubscriptionInfo info;
  std::string_view rest = s;
  for (;;) {
    std::size_t semi = rest.find(';');
    std::string_view piece = rest.substr(0, semi);
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view key = piece.substr(0, eq);
      // The value is parsed before the key is looked at, so an unknown key with a bad value still
      // logs a warning.
      auto value = parseValue(piece.substr(eq + 1));
      if (!value) {
        log::Warnln("[Provider] get subscription-userinfo: %s", value.error());
      } else if (key == "upload") {
        info.Upload = *value;
      } else if (key == "download") {
        info.Download = *value;
      } else if (key == "total") {
        info.Total = *value;
      } else if (key == "expire") {
        info.Expire = *value;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return info;
}

void to_json(nlohmann::ordered_json& j, const SubscriptionInfo& info) {
  // ordered_json keeps insertion order, so the order of this list is the order of the output.
  j = nlohmann::ordered_json{{"Upload", info.Upload},
                             {"Download", info.Download},
                             {"Total", info.Total},
                             {"Expire", info.Expire}};
}

}  // namespace veyra::adapter::provider
