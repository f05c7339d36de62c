/*
 * Checks domain text, splits patterns into lower-case labels and makes the folded or reversed
 * forms of names. Patterns and queries share one test of their two ends, which decodes UTF-8 to
 * find white space there; case folding touches ASCII letters only. The views returned by Lower and
 * ReverseLower point into the caller's buffer, so they last only until it is reused or destroyed.
 */
#include "engine/component/trie/domain.h"

#include <cstdint>

namespace veyra::component::trie {

namespace {

constexpr char32_t kRuneError = 0xFFFD;

// Decodes the code point at the start of `s`; an invalid sequence decodes as U+FFFD of width 1.
char32_t DecodeRune(std::string_view s, std::size_t& width) {
  auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  // Every failure path leaves the width at 1, so a caller stepping through bad input still
  // advances. `s` must not be empty.
  width = 1;
  std::uint8_t c = b(0);
  if (c < 0x80) return c;
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms, so they are left out. Bytes C3 A9 give 3 << 6 |
  // 0x29, which is U+00E9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    width = 2;
    return (c & 0x1F) << 6 | (b(1) & 0x3F);
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = (c & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
    // Refuses overlong forms and surrogates: E0 80 80 would decode to 0, below 0x800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
    width = 3;
    return r;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = (c & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return kRuneError;
    width = 4;
    return r;
  }
  return kRuneError;
}

// The code point that ends `s`, found by trying the few starts a sequence can have.
char32_t LastRune(std::string_view s) {
  // Needs a non-empty `s`, or the subtraction wraps.
  std::size_t start = s.size() - 1;
  std::size_t lim = s.size() >= 4 ? s.size() - 4 : 0;
  while (start > lim && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t width;
  char32_t r = DecodeRune(s.substr(start), width);
  // The sequence must end exactly at the end of the text. For C3 A9 A9 the start found is 0 with
  // width 2, so the stray last byte yields U+FFFD.
  return start + width == s.size() ? r : kRuneError;
}

// Unicode White_Space.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool EndsAreValid(std::string_view d) {
  // Empty text passes here; both callers refuse it themselves. White space inside the text is not
  // looked for.
  if (d.empty()) return true;
  if (d.back() == '.') return false;
  std::size_t w;
  return !IsSpace(DecodeRune(d, w)) && !IsSpace(LastRune(d));
}

char LowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Writes one to four bytes and moves `out` past them; the caller provides the room.
void AppendRune(char*& out, char32_t r) {
  if (r < 0x80) {
    *out++ = static_cast<char>(r);
  } else if (r < 0x800) {
    *out++ = static_cast<char>(0xC0 | r >> 6);
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    *out++ = static_cast<char>(0xE0 | r >> 12);
    *out++ = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | r >> 18);
    *out++ = static_cast<char>(0x80 | (r >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (r >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (r & 0x3F));
  }
}

}  // namespace

std::optional<std::vector<std::string>> ValidAndSplitDomain(std::string_view domain) {
  if (!EndsAreValid(domain)) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = domain.find('.', start);
    // The last label has no dot after it, and npos as the length takes the rest. ".Example.com"
    // gives "", "example" and "com".
    std::string part(domain.substr(start, dot == std::string_view::npos ? dot : dot - start));
    for (char& c : part) c = LowerByte(c);
    parts.push_back(std::move(part));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() == 1) {
    if (parts[0].empty()) return std::nullopt;
  } else {
    // Starts at 1 because an empty first label is allowed, while "a..b" fails on its second.
    for (std::size_t i = 1; i < parts.size(); ++i)
      if (parts[i].empty()) return std::nullopt;
  }
  return parts;
}

namespace detail {

bool ValidQuery(std::string_view d) {
  if (d.empty() || d.front() == '.' || !EndsAreValid(d)) return false;
  return d.find("..") == std::string_view::npos;
}

std::string_view Lower(std::string_view s, QueryBuffer& buf) {
  char* out = buf.Reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = LowerByte(s[i]);
  return {out, s.size()};
}

std::string_view ReverseLower(std::string_view s, QueryBuffer& buf) {
  bool ascii = true;
  // With ASCII alone, reversing bytes equals reversing code points, so no decoding is needed.
  for (char c : s) ascii &= static_cast<std::uint8_t>(c) < 0x80;
  if (ascii) {
    char* out = buf.Reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = LowerByte(s[s.size() - 1 - i]);
    return {out, s.size()};
  }
  // An invalid byte grows to three, so reserve for the worst case.
  char* begin = buf.Reserve(s.size() * 3);
  // Filled from the back while reading forwards, which reverses the code points but keeps the
  // bytes of each in order. For 61 C3 A9, nine bytes are reserved, 61 lands at 8 and C3 A9 at 6
  // and 7, so the result is the last three bytes.
  char* out = begin + s.size() * 3;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t w;
    char32_t r = DecodeRune(s.substr(i), w);
    char tmp[4];
    char* t = tmp;
    AppendRune(t, r);
    std::size_t n = t - tmp;
    out -= n;
    for (std::size_t k = 0; k < n; ++k) out[k] = LowerByte(tmp[k]);
    i += w;
  }
  std::size_t len = begin + s.size() * 3 - out;
  return {out, len};
}

}  // namespace detail
}  // namespace veyra::component::trie
