/*
 * Implements comparison, hashing and text forms for JSON values, numbers and moments, with the
 * calendar arithmetic that moments need. JSON hashing passes numbers through Number, so 1 and 1.0
 * agree in both equality and hash. Parsing a moment walks the text once with a scanner, then turns
 * the fields into microseconds either by plain day arithmetic for UTC or through the C library for
 * local time; writing reverses the same two routes. Equality and hash have to be changed together,
 * since each hash mirrors what its equality ignores.
 */
#include "app/model/values.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

// One shared null that lives until the program ends, so JsonValue::Get can return a reference even
// when it holds no value.
const Json& NullJson() {
  static const Json kNull;
  return kNull;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day last and keeps month lengths regular.
  // January and February therefore belong to the year before.
  y -= m <= 2;
  // Division cuts toward zero; subtracting 399 first makes negative years round down, so yoe stays
  // within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * mp + 2) / 5 gives the days before month mp counted from March: 0 for March, 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 2024-03-01: era 5, yoe 24, doy 0, doe 8766, so 730485 + 8766 - 719468 = 19783.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based year. Day 19783 gives era 5, doe 8766,
// yoe 24, doy 0 and so 2024-03-01.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days passed so far before dividing by 365; without this the last days of a
  // long stretch would fall into the next year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// Division that rounds down, so the remainder is never negative for a positive divisor. -1000
// microseconds become second -1 plus 999000 microseconds, which prints as 23:59:59.999 of the day
// before the epoch.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A forward-only cursor over a text it does not own; the text must outlive it. Nothing moves the
// position back, so after a failed read the caller has to give up, as Parse does.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return pos_ >= s_.size(); }
  char Peek() const { return Done() ? '\0' : s_[pos_]; }
  bool Eat(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  void SkipDigits() {
    while (!Done() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
  }
  // Between `min` and `max` digits.
  bool Digits(std::size_t min, std::size_t max, std::int64_t& out, std::size_t* count = nullptr) {
    std::size_t n = 0;
    out = 0;
    while (n < max && !Done() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      out = out * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (count) *count = n;
    return n >= min;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

void Pad(std::string& out, std::int64_t v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

JsonValue::JsonValue() = default;
// JSON null is stored as an empty pointer, so a default value and an explicit null have the same
// form.
JsonValue::JsonValue(Json value)
    : value_(value.is_null() ? nullptr : std::make_shared<const Json>(std::move(value))) {}
const Json& JsonValue::Get() const { return value_ ? *value_ : NullJson(); }
bool JsonValue::IsNull() const { return Get().is_null(); }
bool operator==(const JsonValue& a, const JsonValue& b) {
  // Copies share one pointer, so equal pointers settle the question without walking the tree; two
  // nulls also meet here.
  return a.value_ == b.value_ || JsonEqual(a.Get(), b.Get());
}
std::string ToString(const JsonValue& v) { return v.Get().dump(); }
std::size_t Hash(const JsonValue& v) { return JsonHash(v.Get()); }

bool JsonEqual(const Json& a, const Json& b) {
  // Numbers come before the type check because the library gives signed, unsigned and real numbers
  // different types, and 1 would otherwise differ from 1.0.
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Keys are unique within an object, so with equal sizes it is enough to find each key of a in
    // b. The library's own comparison of ordered objects would depend on key order.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !JsonEqual(*it, *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!JsonEqual(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::size_t JsonHash(const Json& v) {
  if (v.is_number())
    return Hash(v.is_number_float() ? Number(v.get<double>()) : Number(v.get<std::int64_t>()));
  if (v.is_object()) {
    std::size_t h = 0x0b1ec7;
    // Summing the entries' hashes keeps the result independent of key order.
    for (auto it = v.begin(); it != v.end(); ++it)
      h += HashCombine(std::hash<std::string>{}(it.key()), JsonHash(*it));
    return h;
  }
  if (v.is_array()) {
    std::size_t h = 0xa11a7;
    for (const auto& e : v) h = HashCombine(h, JsonHash(e));
    return h;
  }
  // Texts are dumped with their quotes, so the text "null" and the value null are hashed from
  // different characters.
  return std::hash<std::string>{}(v.dump());
}

double Number::AsDouble() const {
  return IsInteger() ? static_cast<double>(std::get<std::int64_t>(value_))
                     : std::get<double>(value_);
}
std::int64_t Number::AsInt() const {
  if (IsInteger()) return std::get<std::int64_t>(value_);
  double d = std::trunc(std::get<double>(value_));
  if (std::isnan(d)) return 0;
  // The bound is 2^63. Converting a real outside the 64-bit range is undefined in C++, so such
  // values are clamped before the cast: 1e300 gives INT64_MAX.
  if (d >= 9.2233720368547758e18) return INT64_MAX;
  if (d <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(d);
}
bool operator==(const Number& a, const Number& b) {
  // Two integers are compared exactly, since a double cannot tell all integers above 2^53 apart.
  if (a.IsInteger() && b.IsInteger()) return a.AsInt() == b.AsInt();
  return a.AsDouble() == b.AsDouble();
}
std::string ToString(const Number& v) {
  if (v.IsInteger()) return std::to_string(v.AsInt());
  return Json(v.AsDouble()).dump();
}
std::size_t Hash(const Number& v) {
  double d = v.AsDouble();
  // Whole reals hash like the equal integer.
  if (v.IsInteger() || (std::trunc(d) == d && std::abs(d) < 9.2e18))
    return std::hash<std::int64_t>{}(v.IsInteger() ? v.AsInt() : static_cast<std::int64_t>(d));
  return std::hash<double>{}(d);
}

DateTime DateTime::Now() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // The count itself does not depend on a time zone; the false flag makes ToIso write it in local
  // time.
  return {std::chrono::duration_cast<std::chrono::microseconds>(now).count(), false};
}

Result<DateTime> DateTime::Parse(std::string_view text) {
  auto fail = [&] {
    return Unexpected(Error::New("invalid date-time: \"" + std::string(text) + "\""));
  };
  Scanner s(text);
  bool negative = false;
  if (s.Eat('-'))
    negative = true;
  else
    s.Eat('+');
  std::int64_t year, month, day, hour = 0, minute = 0, second = 0, micros = 0;
  if (!s.Digits(4, 6, year) || !s.Eat('-') || !s.Digits(2, 2, month) || !s.Eat('-') ||
      !s.Digits(2, 2, day))
    return fail();
  if (negative) year = -year;
  if (!(s.Eat('T') || s.Eat('t') || s.Eat(' '))) return fail();
  if (!s.Digits(2, 2, hour) || !s.Eat(':') || !s.Digits(2, 2, minute)) return fail();
  if (s.Eat(':')) {
    if (!s.Digits(2, 2, second)) return fail();
    if (s.Eat('.') || s.Eat(',')) {
      std::int64_t frac;
      std::size_t n;
      if (!s.Digits(1, 6, frac, &n)) return fail();
      // Scales the fraction to microseconds by the digits read: ".5" has one digit, so 5 is
      // multiplied by ten five times to 500000.
      for (; n < 6; ++n) frac *= 10;
      micros = frac;
      s.SkipDigits();  // digits beyond microseconds are dropped
    }
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59)
    return fail();
  std::optional<std::int64_t> offsetMinutes;
  if (s.Eat('Z') || s.Eat('z')) {
    offsetMinutes = 0;
  } else if (s.Peek() == '+' || s.Peek() == '-') {
    int sign = s.Peek() == '-' ? -1 : 1;
    s.Eat(s.Peek());
    std::int64_t oh, om = 0;
    if (!s.Digits(2, 2, oh)) return fail();
    s.Eat(':');
    // With a minimum of 0 this cannot fail, so "+08", "+0800" and "+08:00" read alike.
    s.Digits(0, 2, om);
    offsetMinutes = sign * (oh * 60 + om);
  }
  // Rejects trailing text, such as the x in "10:20Zx".
  if (!s.Done()) return fail();

  const std::int64_t days =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  if (offsetMinutes) {
    // Local time minus offset is UTC: 00:20:30 at -0130 has an offset of -90 minutes and becomes
    // 01:50:30.
    std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - *offsetMinutes * 60;
    return DateTime{secs * 1000000 + micros, true};
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // A negative value asks mktime to find out whether daylight saving time applies; 0 would shift
  // summer times by an hour in zones that use it.
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  return DateTime{static_cast<std::int64_t>(t) * 1000000 + micros, false};
}

std::string DateTime::ToIso() const {
  std::int64_t secs = FloorDiv(microsSinceEpoch, 1000000);
  std::int64_t micros = microsSinceEpoch - secs * 1000000;
  std::int64_t y;
  unsigned mo, d;
  std::int64_t hh, mi, ss;
  if (isUtc) {
    std::int64_t days = FloorDiv(secs, 86400);
    std::int64_t rem = secs - days * 86400;
    CivilFromDays(days, y, mo, d);
    hh = rem / 3600;
    mi = rem / 60 % 60;
    ss = rem % 60;
  } else {
    std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    localtime_r(&t, &tm);
    y = tm.tm_year + 1900;
    mo = static_cast<unsigned>(tm.tm_mon + 1);
    d = static_cast<unsigned>(tm.tm_mday);
    hh = tm.tm_hour;
    mi = tm.tm_min;
    ss = tm.tm_sec;
  }
  std::string out;
  if (y < 0) out += '-';
  Pad(out, y < 0 ? -y : y, 4);
  out += '-';
  Pad(out, mo, 2);
  out += '-';
  Pad(out, d, 2);
  out += 'T';
  Pad(out, hh, 2);
  out += ':';
  Pad(out, mi, 2);
  out += ':';
  Pad(out, ss, 2);
  out += '.';
  Pad(out, micros / 1000, 3);
  // Both groups are padded, so 5 microseconds print as ".000005"; 500000 stops at ".500".
  if (micros % 1000) Pad(out, micros % 1000, 3);
  if (isUtc) out += 'Z';
  return out;
}

std::string ToString(const DateTime& v) { return v.ToIso(); }
std::size_t Hash(const DateTime& v) {
  return HashCombine(std::hash<std::int64_t>{}(v.microsSinceEpoch), v.isUtc);
}

}  // namespace veyra::app::model
