/*
 * Converts between ordered JSON trees and C++ records described at run time by RecordInfo and
 * TypeOps tables. Decoder::DecodeRecord walks the top-level fields and hands their values to a
 * Run, which recurses by kind through slices, maps, optionals and nested records, using the key
 * lookup, the number parsers and the text codecs. EncodeRecord goes the other way with a Writer
 * that builds the tree from the same tables. Field tags give the key and options in both
 * directions. Both walkers carry a depth counter, so one Run or Writer belongs to one call.
 */
#include "engine/common/structure/structure.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/common/utils/base64.h"

namespace veyra::structure {

// Scans left to right and does not look again at text it has inserted: with from "_" and to "-",
// "a_b_c" becomes "a-b-c". An empty `from` returns the text unchanged, since find would match at
// once and i would not advance.
std::string Replacer::Replace(std::string_view s) const {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i)).append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

// Empty text is accepted as the zero address, the counterpart of Format below. On failure `out`
// keeps its old value, because it is assigned only after a good parse.
Error TextCodec<netip::Addr>::Parse(std::string_view text, netip::Addr& out) {
  if (text.empty()) {
    out = netip::Addr();
    return {};
  }
  auto a = netip::Addr::Parse(text);
  if (!a) return Errorf("ParseAddr(%q): unable to parse IP", text);
  out = *a;
  return {};
}

Error TextCodec<netip::Prefix>::Parse(std::string_view text, netip::Prefix& out) {
  if (text.empty()) {
    out = netip::Prefix();
    return {};
  }
  auto p = netip::Prefix::Parse(text);
  if (!p) return Errorf("netip.ParsePrefix(%q): invalid prefix", text);
  out = *p;
  return {};
}

// The zero value is the empty text both ways, so a record holding one reads back as written.
std::string TextCodec<netip::Addr>::Format(const netip::Addr& v) {
  return v.IsValid() ? v.String() : "";
}
std::string TextCodec<netip::Prefix>::Format(const netip::Prefix& v) {
  return v.IsValid() ? v.String() : "";
}
std::string TextCodec<netip::AddrPort>::Format(const netip::AddrPort& v) {
  return v.IsValid() ? v.String() : "";
}

Error TextCodec<netip::AddrPort>::Parse(std::string_view text, netip::AddrPort& out) {
  if (text.empty()) {
    out = netip::AddrPort();
    return {};
  }
  auto p = netip::AddrPort::Parse(text);
  if (!p) return Errorf("invalid ip:port %q", text);
  out = *p;
  return {};
}

namespace detail {

std::string IntName(bool isSigned, unsigned bits, bool plainInt) {
  std::string base = isSigned ? "int" : "uint";
  if (plainInt) return base;
  return base + std::to_string(bits);
}

// Keeps what follows the last "::", so "a::b::Rec" becomes "Rec"; a name without a scope stays
// whole.
std::string StripScope(std::string_view typeName) {
  auto p = typeName.rfind("::");
  return std::string(p == std::string_view::npos ? typeName : typeName.substr(p + 2));
}

}  // namespace detail

// Tag texts follow the `name:"value" name2:"value2"` convention; values may escape \" and \\.
RecordInfo::RecordInfo(std::string_view typeName, std::initializer_list<FieldInfo> fields)
    : name_(detail::StripScope(typeName)), fields_(fields) {
  // tags_ runs parallel to fields_: tags_[i] belongs to fields_[i], so a field without a tag still
  // gets an empty list.
  tags_.reserve(fields_.size());
  for (const FieldInfo& f : fields_) {
    std::vector<TagItem> items;
    std::string_view t = f.tag;
    while (!t.empty()) {
      std::size_t i = 0;
      while (i < t.size() && t[i] == ' ') ++i;
      t.remove_prefix(i);
      if (t.empty()) break;
      // A malformed rest ends the parsing of this field without an error, and the items read so
      // far are kept. For `a:"x" b` the first pass stores a = x, then b has no colon and the loop
      // stops.
      std::size_t colon = t.find(':');
      if (colon == std::string_view::npos || colon == 0 || colon + 1 >= t.size() ||
          t[colon + 1] != '"')
        break;
      TagItem item{std::string(t.substr(0, colon)), {}};
      std::size_t j = colon + 2;
      bool closed = false;
      for (; j < t.size(); ++j) {
        if (t[j] == '\\' && j + 1 < t.size()) {
          // The backslash is dropped and the character after it taken as it is, so an escaped
          // quote does not close the value.
          item.value += t[++j];
        } else if (t[j] == '"') {
          closed = true;
          break;
        } else {
          item.value += t[j];
        }
      }
      if (!closed) break;
      items.push_back(std::move(item));
      t.remove_prefix(j + 1);
    }
    tags_.push_back(std::move(items));
  }
}

// Nothing is returned for a missing key, which differs from a key with empty text. The view points
// into tags_ and is good only while that is unchanged; i must be below Fields().size().
std::optional<std::string_view> RecordInfo::Tag(std::size_t i, std::string_view tagKey) const {
  for (const TagItem& item : tags_[i])
    if (item.name == tagKey) return std::string_view(item.value);
  return std::nullopt;
}

namespace {

using json = nlohmann::ordered_json;
using detail::Kind;
using detail::TypeOps;

// Bounds the recursion of both walkers. Decoding counts nested values, optionals included, while
// encoding counts nested records.
constexpr int kMaxDepth = 100;

// ---- numbers from text, in the forms and with the messages of Go's strconv ----

Error SyntaxError(std::string_view s) { return Errorf("parsing %s: invalid syntax", Quote(s)); }
Error RangeError(std::string_view s) { return Errorf("parsing %s: value out of range", Quote(s)); }

// Sets the bit that separates ASCII upper from lower case. Other characters change too, '@' into
// '`' for one, so callers must compare with letters or check the range.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// "_" only between digits, or between a base prefix and a digit.
bool UnderscoreOK(std::string_view s) {
  // saw is the class of the previous character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for the rest. "0x_1f" passes because the prefix counts as a digit;
  // "_1", "1__2" and "1_" fail.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Base from the prefix: 0x hex, 0o octal, 0b binary, a lone leading 0 octal, else decimal.
Result<std::uint64_t> ParseUint(std::string_view s, unsigned bits, std::string_view whole) {
  if (s.empty()) return Unexpected(SyntaxError(whole));
  std::string_view digits = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, digits = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, digits = s.substr(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, digits = s.substr(2);
    } else {
      // Also taken by "0", which leaves no digits and yields 0, and by a bare "0x", whose x is
      // then refused as an octal digit.
      base = 8, digits = s.substr(1);
    }
  }
  const std::uint64_t maxVal =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  // The smallest n for which n * base no longer fits 64 bits; in base 10 it is
  // 1844674407370955162. Testing n against it before the multiplication avoids a silent wrap, and
  // n1 < n catches the wrap of the addition.
  const std::uint64_t cutoff = std::numeric_limits<std::uint64_t>::max() / base + 1;
  std::uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return Unexpected(SyntaxError(whole));
    }
    if (d >= base) return Unexpected(SyntaxError(whole));
    if (n >= cutoff) return Unexpected(RangeError(whole));
    n *= base;
    std::uint64_t n1 = n + d;
    if (n1 < n || n1 > maxVal) return Unexpected(RangeError(whole));
    n = n1;
  }
  if (underscores && !UnderscoreOK(s)) return Unexpected(SyntaxError(whole));
  return n;
}

Result<std::int64_t> ParseInt(std::string_view s, unsigned bits) {
  if (s.empty()) return Unexpected(SyntaxError(s));
  bool neg = false;
  std::string_view body = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    body.remove_prefix(1);
  }
  // The magnitude is parsed in 64 bits and checked against the signed limit afterwards. With 8
  // bits the cutoff is 128, so "-128" passes and "128" is out of range.
  auto u = ParseUint(body, 64, s);
  if (!u) return Unexpected(u.error());
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (!neg && *u >= cutoff) return Unexpected(RangeError(s));
  if (neg && *u > cutoff) return Unexpected(RangeError(s));
  // Negating as unsigned makes the lowest value work: 2^63 negates to itself and converts to the
  // int64_t minimum, where a signed negation would overflow.
  return neg ? static_cast<std::int64_t>(0 - *u) : static_cast<std::int64_t>(*u);
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Decimal or hexadecimal (with a required p exponent) reals, "inf", "infinity", "nan".
Result<double> ParseFloat(std::string_view s, unsigned bits) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsIgnoreCase(body, "inf") || EqualsIgnoreCase(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // nan is taken only without a sign; equal sizes mean that none was removed.
  if (body.size() == s.size() && EqualsIgnoreCase(body, "nan"))
    return std::numeric_limits<double>::quiet_NaN();

  // The grammar is checked by hand before strtod sees the text, because strtod would also accept
  // leading blanks, stop quietly at trailing characters and take a hexadecimal number without a p
  // exponent.
  std::size_t i = 0;
  bool hex = false, underscores = false, sawDigits = false, sawDot = false;
  if (body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x') {
    hex = true;
    i = 2;
  }
  for (; i < body.size(); ++i) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) break;
      sawDot = true;
    } else if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) return Unexpected(SyntaxError(s));
  if (i < body.size() && Lower(body[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    bool expDigits = false;
    for (; i < body.size() && ((body[i] >= '0' && body[i] <= '9') || body[i] == '_'); ++i) {
      if (body[i] == '_')
        underscores = true;
      else
        expDigits = true;
    }
    if (!expDigits) return Unexpected(SyntaxError(s));
  } else if (hex) {
    return Unexpected(SyntaxError(s));
  }
  if (i != body.size()) return Unexpected(SyntaxError(s));
  if (underscores && !UnderscoreOK(s)) return Unexpected(SyntaxError(s));

  std::string clean;
  clean.reserve(s.size());
  for (char c : s)
    if (c != '_') clean += c;
  // The C locale: a locale set by a UI toolkit must not change how a profile reads.
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  // A 32-bit field is read by strtof, so that rounding happens once and overflow is judged at
  // float range: "1e39" fails with 32 bits and passes with 64.
  double v = bits == 32 ? static_cast<double>(strtof_l(clean.c_str(), nullptr, cLocale))
                        : strtod_l(clean.c_str(), nullptr, cLocale);
  // Spelled infinities returned earlier, so an infinite result here means overflow.
  if (std::isinf(v)) return Unexpected(RangeError(s));
  return v;
}

// ---- key matching ----

// Unicode simple case folding, approximated by the C.UTF-8 case tables beyond ASCII.
bool RuneEqualFold(char32_t a, char32_t b) {
  if (a == b) return true;
  // The isalpha test keeps pairs such as '@' and '`', which Lower also maps together, from
  // matching.
  if (a < 0x80 && b < 0x80)
    return Lower(static_cast<char>(a)) == Lower(static_cast<char>(b)) &&
           std::isalpha(static_cast<unsigned char>(a));
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 == locale_t(0)) return false;
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // Both directions are tried because some letters meet in one case only: the two Greek small
  // sigmas share a capital but differ in lower case.
  return towlower_l(wa, utf8) == towlower_l(wb, utf8) ||
         towupper_l(wa, utf8) == towupper_l(wb, utf8);
}

// Reads one UTF-8 rune; invalid bytes read as themselves.
char32_t NextRune(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return c < 0x80 ? c : 0xDC00 + c;  // an unpaired surrogate never equals a real rune
  }
  // The mask strips the length bits from the first byte. For the bytes C3 A9, len is 2: C3 & 1F
  // gives 3, and 3 << 6 | 29 gives E9 (all hexadecimal), the code point of e with an acute accent.
  char32_t r = c & (0x7f >> len);
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return r;
}

// Compares rune by rune rather than by length, since case variants can differ in bytes. Each step
// moves both indexes by at least one byte, and both texts must end together.
bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (!RuneEqualFold(NextRune(a, i), NextRune(b, j))) return false;
  }
  return i == a.size() && j == b.size();
}

const json::object_t& Object(const json& v) { return v.get_ref<const json::object_t&>(); }

// ---- names in messages ----

std::string ValueTypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
      return "int";
    case json::value_t::number_unsigned:
      return "uint64";
    case json::value_t::number_float:
      return "float64";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "[]interface {}";
    case json::value_t::object:
      return "map[string]interface {}";
    case json::value_t::binary:
      return "[]uint8";
    default:
      return "<nil>";
  }
}

std::string ValueKindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
    case json::value_t::binary:
      return "slice";
    case json::value_t::object:
      return "map";
    case json::value_t::null:
      return "invalid";
    default:
      return ValueTypeName(v);
  }
}

std::string KindName(const TypeOps& t) {
  switch (t.kind) {
    case Kind::Slice:
      return "slice";
    case Kind::Map:
      return "map";
    case Kind::Optional:
      return "ptr";
    case Kind::Record:
    case Kind::Text:
      return "struct";
    case Kind::Value:
      return "interface";
    default:
      return t.name();
  }
}

// Paths are built only when a message needs one.
struct Path {
  enum Form { kRoot, kField, kIndex, kKey };
  Form form = kRoot;
  const Path* parent = nullptr;
  std::string_view text;
  std::size_t index = 0;

  // Walks up to the root and appends on the way back: root "a", index 2 and field "b" give
  // "a[2].b". A field under an empty root gets no leading dot.
  std::string Str() const {
    switch (form) {
      case kRoot:
        return std::string(text);
      case kField: {
        std::string p = parent->Str();
        return p.empty() ? std::string(text) : p + "." + std::string(text);
      }
      case kIndex:
        return parent->Str() + "[" + std::to_string(index) + "]";
      case kKey:
        return parent->Str() + "[" + std::string(text) + "]";
    }
    return {};
  }
};

// Expects at least one error. Several are flattened to one text such as "x,y", which drops their
// wrapped causes.
Error JoinMessages(std::vector<Error>& errs) {
  if (errs.size() == 1) return errs.front();  // keeps a wrapped cause retrievable
  std::string text;
  for (const Error& e : errs) {
    if (!text.empty()) text += ',';
    text += e.Message();
  }
  return Error::New(std::move(text));
}

// Owns a scratch object whose type is known only through its TypeOps. The destructor frees it on
// the early returns and continues of the decoders; copying is deleted because two owners would
// destroy it twice.
struct Temp {
  const TypeOps& ops;
  void* p;
  explicit Temp(const TypeOps& o) : ops(o), p(o.create()) {}
  ~Temp() { ops.destroy(p); }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
};

// One decode call: the options and the current nesting depth.
class Run {
 public:
  Run(const DecoderOptions& o, bool move) : o_(o), move_(move) {}

  Error Decode(const Path& path, const json& v, const TypeOps& t, void* dst) {
    // Null succeeds and leaves the target as it was. Callers that treat null differently, such as
    // the slice, map and top-level decoders, test for it before they call.
    if (v.is_null()) return {};
    if (depth_ >= kMaxDepth)
      return Errorf("'%s' is nested deeper than %d levels", path.Str(), kMaxDepth);
    ++depth_;
    Error e = Dispatch(path, v, t, dst);
    --depth_;
    return e;
  }

  Error DecodeStruct(const Path& path, const json& v, const RecordInfo& info, void* dst) {
    if (!v.is_object())
      return Errorf("'%s' expected a map, got '%s'", path.Str(), ValueKindName(v));
    return DecodeStructFromMap(path, v, info, dst);
  }

  // Exact key; else the rewritten key against each rewritten source key, ignoring case.
  // `key` becomes the rewritten key when the exact lookup fails.
  const json* Lookup(const json& obj, std::string& key) const {
    const auto& m = Object(obj);
    // An exact key wins over an earlier one that differs in case: for key "Port" in an object with
    // "port" then "Port", the second is returned. In the loop below the first match in source
    // order is taken.
    for (const auto& [k, v] : m)
      if (k == key) return &v;
    const Replacer* rw = o_.KeyRewriter;
    if (rw) key = rw->Replace(key);
    for (const auto& [k, v] : m) {
      // Source keys without the pattern are compared directly, which spares a copy. With from "_"
      // and to "-", the field key "mixed_port" becomes "mixed-port" and matches the source keys
      // "Mixed_Port" and "mixed-port".
      bool match = rw && !rw->from.empty() && k.find(rw->from) != std::string::npos
                       ? EqualFold(rw->Replace(k), key)
                       : EqualFold(k, key);
      if (match) return &v;
    }
    return nullptr;
  }

  bool Weak() const { return o_.WeakTyping; }
  const DecoderOptions& Options() const { return o_; }

 private:
  Error Unconvertible(const Path& path, const TypeOps& t, const json& v) {
    return Errorf("'%s' expected type '%s', got unconvertible type '%s'", path.Str(), t.name(),
                  ValueTypeName(v));
  }

  Error ParseFailed(const Path& path, const Error& e) {
    return Errorf("cannot parse '%s' as int: %s", path.Str(), e.Message());
  }

  // The text a text field would take from `v`.
  std::optional<std::string> AsText(const json& v) const {
    switch (v.type()) {
      case json::value_t::string:
        return v.get_ref<const std::string&>();
      case json::value_t::number_integer:
        if (Weak()) return std::to_string(v.get<std::int64_t>());
        break;
      case json::value_t::number_unsigned:
        if (Weak()) return std::to_string(v.get<std::uint64_t>());
        break;
      case json::value_t::number_float:
        if (Weak()) return FormatFloat(v.get<double>(), 'E', -1);
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  Error Dispatch(const Path& path, const json& v, const TypeOps& t, void* dst) {
    switch (t.kind) {
      case Kind::Optional:
        // Decode has returned early for null, so the optional is filled in only for a real value,
        // which is then decoded into the place emplace gives.
        return Decode(path, v, t.elem(), t.emplace(dst));
      case Kind::Text: {
        auto text = AsText(v);
        if (!text) return Unconvertible(path, t, v);
        Error e = t.parseText(*text, dst);
        if (!e.IsNil() && t.plainError) return e;
        if (!e.IsNil())
          return Errorf("cannot parse '%s' as %s: %s", path.Str(), t.name(), e.Message());
        return {};
      }
      case Kind::Bool:
        return DecodeBool(path, v, t, dst);
      case Kind::Int:
        return DecodeInt(path, v, t, dst);
      case Kind::Uint:
        return DecodeUint(path, v, t, dst);
      case Kind::Float:
        return DecodeFloat(path, v, t, dst);
      case Kind::String: {
        // With move_ the text is stolen from the source instead of copied. The const_cast relies
        // on the caller having passed a tree that is modifiable and no longer needed.
        if (move_ && v.is_string()) {
          t.storeString(dst, std::move(const_cast<json&>(v).get_ref<std::string&>()));
          return {};
        }
        auto text = AsText(v);
        if (!text) return Unconvertible(path, t, v);
        t.storeString(dst, std::move(*text));
        return {};
      }
      case Kind::Value:
        if (move_)
          t.moveValue(dst, const_cast<json&>(v));
        else
          t.storeValue(dst, v);
        return {};
      case Kind::Slice:
        return DecodeSlice(path, v, t, dst);
      case Kind::Map:
        return DecodeMap(path, v, t, dst);
      case Kind::Record:
        if (t.hook) {
          bool handled = false;
          // The hook gets the first try. Its error counts only when it sets handled; otherwise the
          // record is decoded field by field as usual.
          Error e = t.hook(v, dst, o_.TagKey, handled);
          if (handled) return e;
        }
        return DecodeStruct(path, v, t.record(), dst);
    }
    return Errorf("type %s not support", KindName(t));
  }

  // Weak typing adds whole numbers, with 0 as false and the rest as true. Floats and texts are
  // refused in either mode.
  Error DecodeBool(const Path& path, const json& v, const TypeOps& t, void* dst) {
    if (v.is_boolean()) {
      t.storeBool(dst, v.get<bool>());
    } else if (Weak() && v.is_number_integer()) {
      t.storeBool(dst, v.get<std::int64_t>() != 0);
    } else if (Weak() && v.is_number_unsigned()) {
      t.storeBool(dst, v.get<std::uint64_t>() != 0);
    } else {
      return Unconvertible(path, t, v);
    }
    return {};
  }

  // Converting a double outside the integer's range is undefined in C++, so such values are
  // clamped first. The upper test uses >= because the literal is 2^63, one above the maximum,
  // while -2^63 itself still fits. 3.9 gives 3 and -3.9 gives -3.
  static std::int64_t TruncateSigned(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }

  // Negative numbers and NaN become 0; 2^64 and above become the maximum, since the literal is the
  // first value that does not fit.
  static std::uint64_t TruncateUnsigned(double d) {
    if (std::isnan(d) || d <= 0) return 0;
    if (d >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(d);
  }

  Error DecodeInt(const Path& path, const json& v, const TypeOps& t, void* dst) {
    if (v.is_number_integer()) {
      t.storeInt(dst, static_cast<std::uint64_t>(v.get<std::int64_t>()));
    } else if (Weak() && v.is_number_unsigned()) {
      t.storeInt(dst, v.get<std::uint64_t>());
    } else if (Weak() && v.is_number_float()) {
      t.storeInt(dst, static_cast<std::uint64_t>(TruncateSigned(v.get<double>())));
    } else if (Weak() && v.is_string()) {
      auto n = ParseInt(v.get_ref<const std::string&>(), t.bits);
      if (!n) return ParseFailed(path, n.error());
      t.storeInt(dst, static_cast<std::uint64_t>(*n));
    } else {
      return Unconvertible(path, t, v);
    }
    return {};
  }

  Error DecodeUint(const Path& path, const json& v, const TypeOps& t, void* dst) {
    if (v.is_number_unsigned()) {
      t.storeInt(dst, v.get<std::uint64_t>());
    } else if (Weak() && v.is_number_integer()) {
      t.storeInt(dst, static_cast<std::uint64_t>(v.get<std::int64_t>()));
    } else if (Weak() && v.is_number_float()) {
      t.storeInt(dst, TruncateUnsigned(v.get<double>()));
    } else if (Weak() && v.is_string()) {
      const auto& s = v.get_ref<const std::string&>();
      auto n = ParseUint(s, t.bits, s);
      if (!n) return ParseFailed(path, n.error());
      t.storeInt(dst, *n);
    } else {
      return Unconvertible(path, t, v);
    }
    return {};
  }

  Error DecodeFloat(const Path& path, const json& v, const TypeOps& t, void* dst) {
    if (v.is_number_float()) {
      t.storeFloat(dst, v.get<double>());
    } else if (v.is_number_unsigned()) {
      t.storeFloat(dst, static_cast<double>(v.get<std::uint64_t>()));
    } else if (Weak() && v.is_number_integer()) {
      t.storeFloat(dst, static_cast<double>(v.get<std::int64_t>()));
    } else if (Weak() && v.is_string()) {
      auto d = ParseFloat(v.get_ref<const std::string&>(), t.bits);
      if (!d) return ParseFailed(path, d.error());
      t.storeFloat(dst, *d);
    } else {
      return Unconvertible(path, t, v);
    }
    return {};
  }

  Error DecodeSlice(const Path& path, const json& v, const TypeOps& t, void* dst) {
    // A type with storeBytes also takes base64 text, while an array goes on to the element loop
    // below.
    if (v.is_string() && t.storeBytes) {
      auto bytes = utils::DecodeBase64(v.get_ref<const std::string&>());
      if (!bytes) return Errorf("try decode '%s' by base64 error: %w", path.Str(), bytes.error());
      t.storeBytes(dst, std::move(*bytes));
      return {};
    }
    if (!v.is_array()) return Errorf("'%s' is not a slice", path.Str());
    const TypeOps& elem = t.elem();
    // Elements are built in a fresh slice and moved over the target at the end, so an error leaves
    // the target untouched and old elements are replaced, not merged.
    Temp fresh(t);
    t.resize(fresh.p, v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
      Path ep{Path::kIndex, &path, {}, i};
      const json& e = v[i];
      if (e.is_null()) {
        // Null is a value of its own for a tree or an optional element.
        if (!Weak() && elem.kind != Kind::Map && elem.kind != Kind::Slice &&
            elem.kind != Kind::Value && elem.kind != Kind::Optional)
          return Errorf("'%s' can not be null", ep.Str());
        continue;
      }
      Error err = Decode(ep, e, elem, t.at(fresh.p, i));
      if (!err.IsNil()) return err;
    }
    t.moveAssign(dst, fresh.p);
    return {};
  }

  Error DecodeMap(const Path& path, const json& v, const TypeOps& t, void* dst) {
    if (!v.is_object())
      return Errorf("'%s' expected a map, got '%s'", path.Str(), ValueKindName(v));
    const TypeOps& keyOps = t.key();
    const TypeOps& valOps = t.elem();
    // Errors are collected rather than returned at once, so one message covers the bad entries,
    // and entries that decode well are still inserted into the target even if the call fails.
    std::vector<Error> errs;
    for (const auto& [k, e] : Object(v)) {
      Path ep{Path::kKey, &path, k, 0};
      Temp key(keyOps);
      if (keyOps.kind == Kind::String) {
        keyOps.storeString(key.p, std::string(k));
      } else {
        // The key is wrapped as a JSON string and decoded like a value, so a map with integer keys
        // needs weak typing: "7" is refused without it.
        Error err = Decode(ep, json(k), keyOps, key.p);
        if (!err.IsNil()) {
          errs.push_back(std::move(err));
          continue;
        }
      }
      if (e.is_null()) {
        errs.push_back(Errorf("filed %s invalid", ep.Str()));
        continue;
      }
      Temp val(valOps);
      Error err = Decode(ep, e, valOps, val.p);
      if (!err.IsNil()) {
        errs.push_back(std::move(err));
        continue;
      }
      t.insert(dst, key.p, val.p);
    }
    if (errs.empty()) return {};
    return JoinMessages(errs);
  }

  Error DecodeStructFromMap(const Path& path, const json& obj, const RecordInfo& info, void* dst) {
    struct Gathered {
      const RecordInfo* info;
      std::size_t index;
      void* base;
    };
    std::vector<Gathered> fields;
    std::vector<Error> errs;
    // First pass: flattens squashed records breadth first, so a record's own fields are gathered
    // ahead of those of the records squashed into it. The base pointer kept with a field is the
    // record that holds it, which f.get needs in the second pass.
    std::deque<std::pair<const RecordInfo*, void*>> queue{{&info, dst}};
    while (!queue.empty()) {
      auto [rec, base] = queue.front();
      queue.pop_front();
      const auto& fs = rec->Fields();
      for (std::size_t i = 0; i < fs.size(); ++i) {
        std::string_view tag = rec->Tag(i, o_.TagKey).value_or("");
        bool squash = false;
        // Steps from comma to comma after the name. For "a,omitempty,squash", c is 1 and next is
        // 11, which gives "omitempty"; then c is 11, next is npos, and the rest is "squash".
        for (std::size_t c = tag.find(','); c != std::string_view::npos;) {
          std::size_t next = tag.find(',', c + 1);
          if (tag.substr(c + 1, next == std::string_view::npos ? next : next - c - 1) == "squash")
            squash = true;
          c = next;
        }
        if (squash) {
          const TypeOps& ft = fs[i].type();
          if (ft.kind == Kind::Record) {
            queue.emplace_back(&ft.record(), fs[i].get(base));
          } else {
            errs.push_back(Errorf("%s: unsupported type for squash: %s", fs[i].name, KindName(ft)));
          }
          continue;
        }
        fields.push_back({rec, i, base});
      }
    }
    for (const Gathered& g : fields) {
      const FieldInfo& f = g.info->Fields()[g.index];
      std::string_view tag = g.info->Tag(g.index, o_.TagKey).value_or("");
      std::string key(tag.substr(0, tag.find(',')));
      if (key.empty()) key = f.name;
      // Lookup may rewrite key, and the path below then shows the rewritten form. A missing key is
      // no error at this level; the field keeps its value.
      const json* value = Lookup(obj, key);
      if (!value) continue;
      Path fp{Path::kField, &path, key, 0};
      Error err = Decode(fp, *value, f.type(), f.get(g.base));
      if (!err.IsNil()) errs.push_back(std::move(err));
    }
    if (errs.empty()) return {};
    return JoinMessages(errs);
  }

  const DecoderOptions& o_;
  // The source tree was given away: texts and values are moved out of it.
  bool move_ = false;
  int depth_ = 0;
};

struct TagParts {
  std::string_view key;
  bool omitempty = false, squash = false, skip = false;
};

// Splits "port,omitempty" into the key "port" and its option. A bare "-" sets skip, while "-"
// followed by a comma is an ordinary key. Unknown options are ignored.
TagParts SplitTag(std::string_view tag) {
  TagParts p;
  std::size_t comma = tag.find(',');
  p.key = tag.substr(0, comma);
  p.skip = p.key == "-" && comma == std::string_view::npos;
  while (comma != std::string_view::npos) {
    std::size_t next = tag.find(',', comma + 1);
    std::string_view opt =
        tag.substr(comma + 1, next == std::string_view::npos ? next : next - comma - 1);
    if (opt == "omitempty") p.omitempty = true;
    if (opt == "squash") p.squash = true;
    comma = next;
  }
  return p;
}

}  // namespace

// Decodes the top level, where the rules are stricter than in nested records: a missing key is an
// error unless the field has omitempty or KeepAbsent is set, and the first error ends the call.
// Fields decoded before it keep their new values. A null source counts as an empty object, so
// required keys are reported as missing.
Result<> Decoder::DecodeRecord(const json& source, const RecordInfo& info, void* dst,
                               bool move) const {
  static const json kEmpty = json::object();
  const json& src = source.is_null() ? kEmpty : source;
  if (!src.is_object())
    return Unexpected(Errorf("'%s' expected a map, got '%s'", info.Name(), ValueKindName(src)));
  Run run(options_, move);
  const auto& fields = info.Fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = fields[i];
    if (f.embedded) {
      const TypeOps& t = f.type();
      const RecordInfo& sub = t.record();
      // The embedded record reads its keys from the same object as its parent, and goes through
      // DecodeStruct, so keys missing for it are not errors.
      Path root{Path::kRoot, nullptr, sub.Name(), 0};
      Error err = run.DecodeStruct(root, src, sub, f.get(dst));
      if (!err.IsNil()) return Unexpected(std::move(err));
      continue;
    }
    std::string_view tag = info.Tag(i, options_.TagKey).value_or("");
    if (SplitTag(tag).squash && f.type().kind == Kind::Record) {
      const RecordInfo& sub = f.type().record();
      Path root{Path::kRoot, nullptr, sub.Name(), 0};
      Error err = run.DecodeStruct(root, src, sub, f.get(dst));
      if (!err.IsNil()) return Unexpected(std::move(err));
      continue;
    }
    std::size_t comma = tag.find(',');
    std::string key(tag.substr(0, comma));
    if (key.empty()) key = f.name;
    bool omitempty = comma != std::string_view::npos && tag.substr(comma + 1) == "omitempty";
    const json* value = run.Lookup(src, key);
    if (!value || value->is_null()) {
      if (omitempty || options_.KeepAbsent) continue;
      return Unexpected(Errorf("key '%s' missing", key));
    }
    Path path{Path::kRoot, nullptr, key, 0};
    Error err = run.Decode(path, *value, f.type(), f.get(dst));
    if (!err.IsNil()) return Unexpected(std::move(err));
  }
  return {};
}

namespace {

class Writer {
 public:
  explicit Writer(std::string_view tagKey) : tagKey_(tagKey) {}

  // Adds the fields to `out` if it is already an object, which lets an embedded or squashed record
  // write into its parent's object. depth_ is lowered only on success, as an error ends the whole
  // encode.
  Error Record(const void* src, const RecordInfo& info, json& out) {
    if (++depth_ > kMaxDepth)
      return Errorf("json: %s is nested deeper than %d levels", info.Name(), kMaxDepth);
    if (!out.is_object()) out = json::object();
    const auto& fields = info.Fields();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const FieldInfo& f = fields[i];
      const TypeOps& t = f.type();
      // Fields are read through the table's mutable accessor; nothing is written.
      const void* p = f.get(const_cast<void*>(src));
      TagParts tag = SplitTag(info.Tag(i, tagKey_).value_or(""));
      if (tag.skip) continue;
      if ((f.embedded || tag.squash) && t.kind == Kind::Record) {
        if (Error e = Record(p, t.record(), out); !e.IsNil()) return e;
        continue;
      }
      if (tag.omitempty && Empty(t, p)) continue;
      std::string key(tag.key.empty() ? f.name : tag.key);
      json v;
      if (Error e = Value(t, p, v); !e.IsNil()) return e;
      out[std::move(key)] = std::move(v);
    }
    --depth_;
    return {};
  }

 private:
  // Decides what omitempty drops: false, zero, empty text, empty containers, an empty optional and
  // a null tree. An optional that holds 0 is still written, and so are records and text types,
  // whatever they hold.
  static bool Empty(const TypeOps& t, const void* p) {
    switch (t.kind) {
      case Kind::Bool:
        return !t.loadBool(p);
      case Kind::Int:
      case Kind::Uint:
        return t.loadInt(p) == 0;
      case Kind::Float:
        return t.loadFloat(p) == 0;
      case Kind::String:
        return t.loadString(p).empty();
      case Kind::Slice:
      case Kind::Map:
        return t.size(p) == 0;
      case Kind::Optional:
        return t.value(p) == nullptr;
      case Kind::Value:
        return t.loadValue(p).is_null();
      case Kind::Record:
      case Kind::Text:
        return false;
    }
    return false;
  }

  Error Value(const TypeOps& t, const void* p, json& out) {
    switch (t.kind) {
      case Kind::Bool:
        out = t.loadBool(p);
        return {};
      case Kind::Int:
        // loadInt hands over the 64-bit pattern; without the cast back, -1 would be written as
        // 18446744073709551615.
        out = static_cast<std::int64_t>(t.loadInt(p));
        return {};
      case Kind::Uint:
        out = t.loadInt(p);
        return {};
      case Kind::Float: {
        double d = t.loadFloat(p);
        if (!std::isfinite(d))
          return Errorf("json: unsupported value: %s", FormatFloat(d, 'g', -1));
        out = d;
        return {};
      }
      case Kind::String:
        out = t.loadString(p);
        return {};
      case Kind::Text:
        if (!t.formatText) return Errorf("json: unsupported type: %s", t.name());
        out = t.formatText(p);
        return {};
      case Kind::Value:
        out = t.loadValue(p);
        return {};
      case Kind::Optional: {
        const void* v = t.value(p);
        if (!v) {
          out = nullptr;
          return {};
        }
        return Value(t.elem(), v, out);
      }
      case Kind::Record:
        return Record(p, t.record(), out);
      case Kind::Slice: {
        if (t.loadBytes) {
          out = utils::EncodeBase64(t.loadBytes(p));
          return {};
        }
        // Set before the loop, so an empty slice is written as [] and not as null.
        out = json::array();
        const TypeOps& elem = t.elem();
        std::size_t n = t.size(p);
        for (std::size_t i = 0; i < n; ++i) {
          json v;
          if (Error e = Value(elem, t.constAt(p, i), v); !e.IsNil()) return e;
          out.push_back(std::move(v));
        }
        return {};
      }
      case Kind::Map:
        return Map(t, p, out);
    }
    return Errorf("json: unsupported type: %s", t.name());
  }

  // JSON keys are text, so integers are written in decimal; other kinds, such as Bool or Float,
  // cannot be keys.
  Error MapKey(const TypeOps& k, const void* p, std::string& out) {
    switch (k.kind) {
      case Kind::String:
        out = k.loadString(p);
        return {};
      case Kind::Text:
        if (!k.formatText) break;
        out = k.formatText(p);
        return {};
      case Kind::Int:
        out = std::to_string(static_cast<std::int64_t>(k.loadInt(p)));
        return {};
      case Kind::Uint:
        out = std::to_string(k.loadInt(p));
        return {};
      default:
        break;
    }
    return Errorf("json: unsupported type: %s", k.name());
  }

  Error Map(const TypeOps& t, const void* p, json& out) {
    // The callback captures nothing and gets what it needs through a void* to ctx. The entries
    // keep pointers to the map's values, so the map must not change until the last loop ends.
    struct Ctx {
      Writer* self;
      const TypeOps* t;
      std::vector<std::pair<std::string, const void*>> entries;
      Error err;
    } ctx{this, &t, {}, {}};
    ctx.entries.reserve(t.size(p));
    t.forEach(p, &ctx, [](void* c, const void* k, const void* v) {
      auto& x = *static_cast<Ctx*>(c);
      if (!x.err.IsNil()) return;
      std::string key;
      x.err = x.self->MapKey(x.t->key(), k, key);
      x.entries.emplace_back(std::move(key), v);
    });
    if (!ctx.err.IsNil()) return ctx.err;
    // json keeps insertion order, so sorting makes the output independent of the map's iteration
    // order. Keys sort as text: "10" comes before "2".
    std::sort(ctx.entries.begin(), ctx.entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    out = json::object();
    const TypeOps& elem = t.elem();
    for (auto& [k, v] : ctx.entries) {
      json e;
      if (Error err = Value(elem, v, e); !err.IsNil()) return err;
      out[std::move(k)] = std::move(e);
    }
    return {};
  }

  std::string_view tagKey_;
  int depth_ = 0;
};

}  // namespace

// On an error `out` may already hold the fields written before the failing one.
Error EncodeRecord(const void* record, const RecordInfo& info, std::string_view tagKey, json& out) {
  out = json::object();
  Writer w(tagKey);
  return w.Record(record, info, out);
}

}  // namespace veyra::structure
