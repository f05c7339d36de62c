/*
 * Turns a Go-style format string and a list of type-erased arguments into text. Format scans the
 * string, builds an FmtSpec for each verb and calls the argument's own function, which leads back
 * to the per-type functions here. These build a body and hand it to Pad for the width, or to
 * BadVerb when the verb does not fit the type. Signed and unsigned integers share one path,
 * because sign and magnitude travel apart. Mistakes in a format string are written into the output
 * as "%!..." text, not thrown or returned. Output is appended to the caller's string, and no state
 * is kept between calls.
 */
#include "engine/common/errors/gofmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace veyra {

namespace {

// Decodes one UTF-8 rune at s[i]; returns its length, or 0 for an invalid byte.
std::size_t DecodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) { r = b; return 1; }
  // Lead bytes 0x80 to 0xC1 give 0: they are continuation bytes or would start an overlong
  // two-byte form. Bytes from 0xF8 up fall into the three-byte case here, so the next line has to
  // reset them.
  std::size_t n = b >= 0xF0 && b < 0xF8 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (b >= 0xF8) n = 0;
  if (n == 0 || i + n > s.size()) return 0;
  // The shift leaves just the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four.
  char32_t v = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    v = (v << 6) | (c & 0x3F);
  }
  // Rejects overlong forms, values above U+10FFFF and UTF-16 surrogates. Overlong two-byte forms
  // were already excluded by the 0xC2 lower bound on the lead byte.
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) ||
      (v >= 0xD800 && v <= 0xDFFF))
    return 0;
  r = v;
  return n;
}

// Counts an invalid byte as one rune, so the loop always advances and broken text still gets a
// width.
std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t k = DecodeRune(s, i, r);
    i += k ? k : 1;
    ++n;
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

const char* kHexLower = "0123456789abcdef";
const char* kHexUpper = "0123456789ABCDEF";

// Fills the buffer from its end, since division yields the lowest digit first. The longest case,
// 64 binary digits, fits in 72 characters. Zero needs its own return because the loop would
// produce no digits for it.
std::string UintText(std::uint64_t v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? kHexUpper : kHexLower;
  char buf[72];
  int i = 72;
  while (v) {
    buf[--i] = digits[v % base];
    v /= base;
  }
  return std::string(buf + i, 72 - i);
}

// Builds sign, prefix and digits in that order, then lets Pad apply the width. The magnitude is
// unsigned, so the most negative 64-bit value needs no special case here.
void IntCommon(std::string& out, bool neg, std::uint64_t mag, const FmtSpec& s) {
  int base = 10;
  bool upper = false;
  std::string prefix;
  switch (s.verb) {
    case 'd': case 'v': break;
    case 'x': base = 16; if (s.sharp) prefix = "0x"; break;
    case 'X': base = 16; upper = true; if (s.sharp) prefix = "0X"; break;
    case 'o': base = 8; if (s.sharp) prefix = "0"; break;
    case 'O': base = 8; prefix = "0o"; break;
    case 'b': base = 2; if (s.sharp) prefix = "0b"; break;
    case 'c': {
      std::string body;
      AppendRune(body, static_cast<char32_t>(mag));
      return gofmt::Pad(out, body, s, false);
    }
    case 'q': {
      std::string body;
      AppendRune(body, static_cast<char32_t>(mag));
      // Reuses the escaping of Quote and then swaps the outer double quotes for single ones, so
      // the value 10 prints as '\n'.
      std::string q = Quote(body);
      q.front() = '\'';
      q.back() = '\'';
      return gofmt::Pad(out, q, s, false);
    }
    case 'U': {
      // Code points get at least four hex digits: 0x41 prints as U+0041.
      std::string d = UintText(mag, 16, true);
      while (d.size() < 4) d.insert(d.begin(), '0');
      return gofmt::Pad(out, "U+" + d, s, false);
    }
    default:
      return gofmt::BadVerb(out, s, neg ? "int" : "int", (neg ? "-" : "") + UintText(mag, 10, false));
  }
  std::string digits = UintText(mag, base, upper);
  // For integers the precision is a minimum digit count, so 5 with "%.3d" gives 005. A precision
  // of 0 prints the value 0 with no digits at all.
  if (s.prec >= 0) {
    if (s.prec == 0 && mag == 0) digits.clear();
    while (static_cast<int>(digits.size()) < s.prec) digits.insert(digits.begin(), '0');
  }
  std::string body;
  if (neg) body += '-';
  else if (s.plus) body += '+';
  else if (s.space) body += ' ';
  body += prefix;
  body += digits;
  FmtSpec p = s;
  // An explicit precision switches off zero filling, so "%06.3d" of 5 gives three spaces and then
  // 005.
  if (s.prec >= 0) p.zero = false;
  gofmt::Pad(out, body, p, true);
}

}  // namespace

// Writes the text backwards into buf, with w as the index of the first used character. Units
// therefore go in before their numbers, the smallest unit first and the minus sign last.
std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  int w = sizeof(buf);
  std::int64_t raw = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(raw);
  bool neg = raw < 0;
  // Negating in unsigned arithmetic also works for the smallest int64 value, whose positive
  // counterpart does not fit in an int64.
  if (neg) u = ~u + 1;
  // Emits the lowest prec decimal digits without trailing zeros and returns the rest of the value.
  // For 1500 with prec 3 it skips two zeros, writes ".5" and returns 1, which leads to 1.5µs. If
  // all the digits are zero, the point is left out too.
  auto fmtFrac = [&](std::uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(v % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      v /= 10;
    }
    if (print) buf[--w] = '.';
    return v;
  };
  auto fmtInt = [&](std::uint64_t v) {
    if (v == 0) {
      buf[--w] = '0';
      return;
    }
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  };
  constexpr std::uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    // Without this return, zero would take the nanosecond branch and come out as "0ns".
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The second byte of the character goes in first because the buffer fills from the end.
      buf[--w] = '\xB5';  // "µ" in UTF-8 is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(u, prec);
    fmtInt(u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(u, 9);
    fmtInt(u % 60);
    u /= 60;
    // Larger units appear only when they are reached, but the smaller ones are then kept even at
    // zero: 7200 seconds gives 2h0m0s.
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Takes the digits from std::to_chars, where a negative prec selects the shortest text that reads
// back as the same value. The 'g' form is assembled by hand from the scientific form, because the
// choice between plain and exponent notation is made here.
std::string FormatFloat(double v, char fmt, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  bool upper = fmt == 'E' || fmt == 'G';
  char lower = static_cast<char>(upper ? fmt + ('a' - 'A') : fmt);
  char buf[512];
  auto sci = [&](int p) {
    auto r = p < 0 ? std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific)
                   : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, p);
    return std::string(buf, r.ptr);
  };
  std::string out;
  if (lower == 'e') {
    out = sci(prec);
  } else if (lower == 'f') {
    auto r = prec < 0 ? std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed)
                      : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, prec);
    out.assign(buf, r.ptr);
  } else {  // 'g'
    int p = prec;
    if (p == 0) p = 1;
    // In the 'g' form precision counts significant digits, while to_chars counts digits after the
    // point, hence p - 1. The shortest form keeps -1.
    std::string s = sci(p < 0 ? -1 : p - 1);
    // s is [-]d[.ddd]e[+-]XX
    bool neg = s[0] == '-';
    std::string body = neg ? s.substr(1) : s;
    auto epos = body.find('e');
    std::string mant = body.substr(0, epos);
    int exp = std::atoi(body.c_str() + epos + 1);
    std::string digits;
    for (char c : mant)
      if (c != '.') digits += c;
    if (p >= 0) {  // %g with precision drops trailing zeros
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    }
    // The shortest form switches to an exponent as if its precision were 6: 100000 has exponent 5
    // and stays plain, while 1000000 has exponent 6 and becomes 1e+06.
    int eprec = p < 0 ? 6 : p;
    int nd = static_cast<int>(digits.size());
    if (p >= 0 && eprec > nd && nd >= exp + 1) eprec = nd;
    if (exp < -4 || exp >= eprec) {
      std::string m = digits.substr(0, 1);
      if (nd > 1) m += "." + digits.substr(1);
      char eb[16];
      std::snprintf(eb, sizeof(eb), "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
      out = m + eb;
    } else if (exp < 0) {
      // Exponents -1 to -4 land here. For 0.0001 the exponent is -4, so three zeros go between the
      // point and the digit 1.
      out = "0." + std::string(-exp - 1, '0') + digits;
    } else if (nd <= exp + 1) {
      // The digits end before the units place, so zeros fill up the integer part: digit 1 with
      // exponent 5 becomes 100000.
      out = digits + std::string(exp + 1 - nd, '0');
    } else {
      out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
    if (neg) out.insert(out.begin(), '-');
  }
  // Infinity and NaN have already returned, so the exponent marker is the only letter that can be
  // changed here.
  if (upper)
    for (auto& c : out)
      if (c == 'e') c = 'E';
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = DecodeRune(s, i, r);
    // This must come before the switch, since r is not set for an invalid byte. Such bytes are
    // escaped one at a time, so 0xFF becomes \xff and decoding resumes at the next byte.
    if (n == 0) {
      out += "\\x";
      auto b = static_cast<unsigned char>(s[i]);
      out += kHexLower[b >> 4];
      out += kHexLower[b & 15];
      ++i;
      continue;
    }
    // Advances before the switch because its cases use continue, which goes straight back to the
    // loop condition.
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHexLower[(r >> 4) & 15];
      out += kHexLower[r & 15];
    } else if (r >= 0x80 && r < 0xA0) {
      out += "\\u00";
      out += kHexLower[(r >> 4) & 15];
      out += kHexLower[r & 15];
    } else {
      AppendRune(out, r);
    }
  }
  out += '"';
  return out;
}

namespace gofmt {

// Width is measured in runes, not bytes, so accented text lines up. An unset width of -1 is never
// greater than the length and adds nothing. The minus flag is tested first and therefore wins over
// the zero flag.
void Pad(std::string& out, std::string_view body, const FmtSpec& s, bool numeric) {
  int len = static_cast<int>(RuneCount(body));
  if (s.width <= len) {
    out += body;
    return;
  }
  int fill = s.width - len;
  if (s.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (s.zero && numeric) {
    // Zeros go between the sign or 0x prefix and the digits: 0xff at width 8 becomes 0x0000ff, and
    // -42 at width 6 becomes -00042.
    std::size_t signEnd = 0;
    if (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) signEnd = 1;
    if (body.size() >= signEnd + 2 && body[signEnd] == '0' &&
        (body[signEnd + 1] == 'x' || body[signEnd + 1] == 'X'))
      signEnd += 2;
    out += body.substr(0, signEnd);
    out.append(fill, '0');
    out += body.substr(signEnd);
  } else {
    out.append(fill, s.zero && !s.minus ? '0' : ' ');
    out += body;
  }
}

void Int(std::string& out, std::int64_t v, const FmtSpec& s) {
  // Complement plus one in unsigned arithmetic gives 2^63 for the smallest int64, where a signed
  // negation would overflow.
  std::uint64_t mag = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  IntCommon(out, v < 0, mag, s);
}

void Uint(std::string& out, std::uint64_t v, const FmtSpec& s) { IntCommon(out, false, v, s); }

void Float(std::string& out, double v, const FmtSpec& s) {
  std::string body;
  switch (s.verb) {
    case 'v': body = FormatFloat(v, 'g', s.prec); break;
    case 'g': case 'G': body = FormatFloat(v, s.verb, s.prec); break;
    // The 'e' and 'f' verbs default to six decimals, while 'g' and 'v' pass -1 on and get the
    // shortest form.
    case 'e': case 'E': body = FormatFloat(v, s.verb, s.prec < 0 ? 6 : s.prec); break;
    case 'f': case 'F': body = FormatFloat(v, 'f', s.prec < 0 ? 6 : s.prec); break;
    default: return BadVerb(out, s, "float64", FormatFloat(v, 'g', -1));
  }
  if (body == "+Inf" && !s.plus) body = "+Inf";
  if (s.plus && body[0] != '-' && body[0] != '+') body.insert(body.begin(), '+');
  else if (s.space && body[0] != '-' && body[0] != '+') body.insert(body.begin(), ' ');
  Pad(out, body, s, std::isfinite(v));
}

void Str(std::string& out, std::string_view v, const FmtSpec& s) {
  switch (s.verb) {
    case 's': case 'v': {
      // Precision limits text by runes, so a multi-byte character is never cut in half: "%.2s" of
      // "héllo" keeps three bytes, "hé". An invalid byte counts as one rune, as in RuneCount.
      if (s.prec >= 0) {
        std::size_t i = 0;
        for (int n = 0; n < s.prec && i < v.size(); ++n) {
          char32_t r;
          std::size_t k = DecodeRune(v, i, r);
          i += k ? k : 1;
        }
        v = v.substr(0, i);
      }
      return Pad(out, v, s, false);
    }
    case 'q': return Pad(out, Quote(v), s, false);
    case 'x': case 'X': {
      const char* d = s.verb == 'x' ? kHexLower : kHexUpper;
      std::string body;
      if (s.sharp) body += s.verb == 'x' ? "0x" : "0X";
      for (char c : v) {
        auto b = static_cast<unsigned char>(c);
        body += d[b >> 4];
        body += d[b & 15];
      }
      return Pad(out, body, s, false);
    }
    default: return BadVerb(out, s, "string", v);
  }
}

// The text and hex verbs treat the bytes as one string; other verbs, 'v' and 'd' included, list
// them in decimal, such as [104 105].
void Bytes(std::string& out, std::span<const std::byte> v, const FmtSpec& s) {
  std::string_view text(reinterpret_cast<const char*>(v.data()), v.size());
  if (s.verb == 'x' || s.verb == 'X' || s.verb == 's' || s.verb == 'q') return Str(out, text, s);
  std::string body = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) body += ' ';
    body += std::to_string(static_cast<unsigned>(v[i]));
  }
  body += ']';
  Pad(out, body, s, false);
}

void Bool(std::string& out, bool v, const FmtSpec& s) {
  if (s.verb == 't' || s.verb == 'v') return Pad(out, v ? "true" : "false", s, false);
  BadVerb(out, s, "bool", v ? "true" : "false");
}

void Pointer(std::string& out, const void* p, const FmtSpec& s) {
  auto v = reinterpret_cast<std::uintptr_t>(p);
  if (s.verb == 'p' || s.verb == 'v') return Pad(out, "0x" + UintText(v, 16, false), s, false);
  FmtSpec t = s;
  Uint(out, v, t);
}

// Appends a visible marker such as "%!d(string=x)" in place of the value. Width and flags are not
// applied.
void BadVerb(std::string& out, const FmtSpec& s, std::string_view type, std::string_view value) {
  out += "%!";
  out += s.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

// Arguments are consumed strictly from left to right, with argi as the next one to use. Ending on
// an unfinished verb only leaves the loop, so unused arguments are still reported: "100%" with the
// argument 5 gives "100%!(NOVERB)%!(EXTRA 5)".
void Format(std::string& out, std::string_view f, std::span<const Arg> args,
            std::vector<Error>* wrapped) {
  std::size_t argi = 0;
  std::size_t i = 0;
  out.reserve(out.size() + f.size() + 16 * args.size());
  while (i < f.size()) {
    std::size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec s;
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '+') s.plus = true;
      else if (c == '-') s.minus = true;
      else if (c == '#') s.sharp = true;
      else if (c == ' ') s.space = true;
      else if (c == '0') s.zero = true;
      else break;
    }
    // Reads a number into dst, or takes it from the next argument for '*', so "%*d" with 5 and 42
    // uses 5 as the width and prints 42. That argument is formatted as plain text and parsed back,
    // which works for any integer type. With neither digits nor '*', dst keeps its value.
    auto readNum = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        dst = 0;
        if (argi < args.size()) {
          std::string tmp;
          args[argi].fn(tmp, args[argi].ptr, FmtSpec{});
          dst = std::atoi(tmp.c_str());
          ++argi;
        }
        return;
      }
      int n = -1;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (f[i] - '0');
        // The cap keeps the next multiplication by ten within int and limits the padding a literal
        // width can ask for.
        if (n > 100000) n = 100000;
        ++i;
      }
      if (n >= 0) dst = n;
    };
    readNum(s.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point with no digits after it means precision 0, not an unset precision, so "%.f" prints
      // no decimals.
      s.prec = 0;
      readNum(s.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = f[i++];
    if (s.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[argi++];
    if (s.verb == 'w') {
      // Causes are collected in the order their verbs appear. Without a wrapped list, or for an
      // argument that is not an Error, the verb only prints the value.
      if (a.err && wrapped) wrapped->push_back(*a.err);
      FmtSpec t = s;
      t.verb = 'v';
      a.fn(out, a.ptr, t);
      continue;
    }
    a.fn(out, a.ptr, s);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      args[k].fn(out, args[k].ptr, FmtSpec{});
    }
    out += ')';
  }
}

}  // namespace gofmt
}  // namespace veyra
