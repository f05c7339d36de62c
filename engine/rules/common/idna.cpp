/*
 * Turns domain text into the form that rules store: lower case by Unicode rules, with each
 * non-ASCII label replaced by its Punycode. Text is decoded to code points, lowered and re-encoded
 * as UTF-8, then split at dots and encoded label by label. Bad bytes become replacement characters
 * instead of errors, so no step reports a failure. Plain ASCII input skips the decoding
 * altogether.
 */
#include "engine/rules/common/idna.h"

#include <locale.h>

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <vector>

namespace veyra::rules::common {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsASCII(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Decodes one code point at s[i], advancing i; malformed sequences give U+FFFD for one byte.
char32_t DecodeOne(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // The lead byte gives the length; 0 marks a stray continuation byte or an invalid lead. The
  // bounds check that follows keeps a sequence cut off at the end from being read past the string.
  int len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. For
  // C3 A9 that leaves 3, and (3 << 6) | 0x29 = 0xE9.
  char32_t cp = c & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed too.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by length. C0 80 decodes to 0, below 0x80, and is refused; as only one byte is
  // consumed, the 80 is then read alone and gives a second U+FFFD.
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The process locale is not touched: a private UTF-8 locale supplies the case tables.
locale_t UTF8Locale() {
  // Created once on first use and kept for the life of the process.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t LowerRune(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = UTF8Locale();
  // Without the locale, non-ASCII letters keep their case, while ASCII ones have already been
  // handled above.
  if (loc == static_cast<locale_t>(nullptr)) return cp;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
}

// RFC 3492 encoder for one label of code points.
std::string Punycode(const std::vector<char32_t>& in) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : in)
    if (c < 0x80) out += static_cast<char>(c);
  const std::uint32_t basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  // The separator is written only after basic characters: "ü" alone encodes as "tda", without a
  // leading hyphen.
  if (basic > 0) out += '-';
  // 128 is the first non-ASCII code point. Each outer round moves n up to the smallest code point
  // not yet handled, so characters are inserted in order of value, not of position.
  std::uint32_t n = 128, delta = 0, bias = 72;
  while (handled < in.size()) {
    std::uint32_t m = UINT32_MAX;
    for (char32_t c : in)
      if (c >= n && c < m) m = c;
    // Code points are at most U+10FFFF and labels short, so this stays far from overflow for
    // any label a domain can hold; longer inputs are cut off rather than wrapped.
    std::uint64_t next = delta + std::uint64_t(m - n) * (handled + 1);
    if (next > UINT32_MAX) return out;
    delta = static_cast<std::uint32_t>(next);
    n = m;
    for (char32_t c : in) {
      // Each smaller code point passed is one more insertion position to skip. A delta that wraps
      // to 0 ends the encoding early.
      if (c < n && ++delta == 0) return out;
      if (c != n) continue;
      // Writes delta as variable-length digits. For "bücher" the jump gives (252 - 128) * 6 = 744,
      // and the "b" in front makes it 745, which comes out as "kva" and completes "bcher-kva".
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
        if (q < t) break;
        out += digit(t + (q - t) % (kBase - t));
        q = (q - t) / (kBase - t);
      }
      out += digit(q);
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (IsASCII(s)) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return out;
  }
  for (std::size_t i = 0; i < s.size();) AppendUTF8(out, LowerRune(DecodeOne(s, i)));
  return out;
}

std::string ToASCIILenient(std::string_view domain) {
  if (IsASCII(domain)) return std::string(domain);
  std::string out;
  std::size_t start = 0;
  while (true) {
    // Only the ASCII dot separates labels. Empty labels count as ASCII and are copied, so leading,
    // doubled and trailing dots survive.
    auto dot = domain.find('.', start);
    auto label = domain.substr(start, dot == std::string_view::npos ? domain.npos : dot - start);
    if (IsASCII(label)) {
      out += label;
    } else {
      std::vector<char32_t> cps;
      for (std::size_t i = 0; i < label.size();) cps.push_back(DecodeOne(label, i));
      out += "xn--";
      out += Punycode(cps);
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

std::string NormalizeDomain(std::string_view domain) {
  // Lowering must come first: once a capital "Ü" is inside Punycode digits, its case can no longer
  // be folded, and the result would differ from that of "ü".
  return ToASCIILenient(ToLowerUnicode(domain));
}

}  // namespace veyra::rules::common
