#include "engine/common/yaml/yaml.h"

#include <locale.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/common/errors/gofmt.h"

namespace veyra::yaml {
namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// The core schema's null forms of a plain scalar.
bool IsNullForm(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllOf(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool IsCoreFloat(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++fracDigits;
  } else if (intDigits == 0) {
    return false;
  }
  if (intDigits == 0 && fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t expDigits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

// strtod in the C locale: the process locale (set by a UI toolkit) must not change how a
// profile reads.
double ToDouble(std::string_view s) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  std::string copy(s);
  return strtod_l(copy.c_str(), nullptr, cLocale);
}

json FromUnsigned(std::uint64_t v) {
  if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return json(static_cast<std::int64_t>(v));
  return json(v);
}

std::optional<std::uint64_t> ParseDigits(std::string_view s, int base) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// YAML streams are printable Unicode: tab, line breaks, and no other C0 or C1 control, DEL,
// surrogate or non-character. Returns the offset of the first offending byte, or npos.
std::size_t FirstUnreadable(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return i;
      ++i;
      continue;
    }
    int len;
    char32_t r;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2, r = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, r = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, r = c & 0x07;
    } else {
      return i;
    }
    if (i + len > s.size()) return i;
    for (int k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return i;
      r = (r << 6) | (d & 0x3f);
    }
    bool overlong = (len == 3 && r < 0x800) || (len == 4 && r < 0x10000);
    bool printable = r == 0x85 || (r >= 0xa0 && r <= 0xd7ff) || (r >= 0xe000 && r <= 0xfffd) ||
                     (r >= 0x10000 && r <= 0x10ffff);
    if (overlong || !printable) return i;
    i += len;
  }
  return std::string_view::npos;
}

// yaml-cpp turns the escapes \N and \_ into the single bytes 0x85 and 0xA0; the input was
// checked to be UTF-8, so any such stray byte is one of them and gets its UTF-8 form.
std::string RepairEscapes(const std::string& v) {
  std::string_view rest = v;
  std::string out;
  std::size_t done = 0, i = 0;
  while (i < v.size()) {
    std::size_t bad = FirstUnreadable(rest.substr(i));
    if (bad == std::string_view::npos) break;
    i += bad;
    auto c = static_cast<unsigned char>(v[i]);
    if (c == 0x85 || c == 0xa0) {
      out.append(v, done, i - done);
      out += '\xc2';
      out += static_cast<char>(c);
      done = i + 1;
    }
    ++i;
  }
  if (done == 0) return v;
  out.append(v, done, std::string::npos);
  return out;
}

struct LimitError {
  std::string message;
};

// Thrown by the fast reader when it meets what only the lenient reader decides (an error, an
// alias it cannot resolve): the text is read again by the lenient reader.
struct Reread {};

// Builds the tree from parser events. Collections under construction live on an explicit
// stack, so the depth limit is checked before the parser descends any further. Anchors are
// keyed by name (the lenient reader's numbers are written as "#N"); "" is no anchor.
class Builder {
 public:
  explicit Builder(const Limits& limits) : limits_(limits) {}

  std::optional<json> TakeRoot() { return std::move(root_); }
  // 0-based line and column of the last event.
  std::pair<std::size_t, std::size_t> LastMark() const { return mark_; }
  void SetMark(std::size_t line, std::size_t column) { mark_ = {line, column}; }

  void Null(const std::string& anchor) {
    if (AwaitingKey()) return SetKey(std::string(), false);
    Count(1);
    Finish(json(nullptr), anchor, 1);
  }

  // False when no anchor of that name is complete.
  bool Alias(const std::string& anchor) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) return false;
    const auto& [value, count] = it->second;
    if (AwaitingKey()) {
      if (!value.is_string()) Fail("mapping keys must be scalars");
      SetKey(value.get<std::string>(), false);
      return true;
    }
    Count(count);
    Finish(json(value), std::string(), count);
    return true;
  }

  // `tag` is "?" for a plain scalar without a tag, "!" for any other without one.
  void Scalar(const std::string& tag, const std::string& anchor, const std::string& value,
              bool repair) {
    if (AwaitingKey()) {
      if (!anchor.empty()) anchors_[anchor] = {json(value), 1};
      return SetKey(repair ? RepairEscapes(value) : value, tag == "?" && value == "<<");
    }
    Count(1);
    Finish(TypeScalar(tag, value, repair), anchor, 1);
  }

  void SequenceStart(const std::string& anchor) { Open(json::array(), anchor); }
  void SequenceEnd() { Close(); }
  void MapStart(const std::string& anchor) { Open(json::object(), anchor); }
  void MapEnd() {
    ApplyMerges(stack_.back());
    Close();
  }

 private:
  struct Frame {
    json value;
    std::string anchor;
    std::size_t nodesAtStart = 0;
    bool haveKey = false;
    bool keyIsMerge = false;
    std::string key;
    std::unordered_set<std::string> keys;  // only filled once the map is large
    std::vector<json> merges;
  };
  static constexpr std::size_t kLinearKeys = 16;

  [[noreturn]] void Fail(std::string message) { throw LimitError{std::move(message)}; }

  bool AwaitingKey() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().haveKey;
  }

  void SetKey(std::string key, bool merge) {
    Frame& f = stack_.back();
    f.key = std::move(key);
    f.keyIsMerge = merge;
    f.haveKey = true;
  }

  void Count(std::size_t n) {
    nodes_ += n;
    if (nodes_ > limits_.MaxNodes)
      Fail(Sprintf("document has more than %d values", limits_.MaxNodes));
  }

  void Open(json value, const std::string& anchor) {
    if (AwaitingKey()) Fail("mapping keys must be scalars");
    if (stack_.size() >= static_cast<std::size_t>(limits_.MaxDepth))
      Fail(Sprintf("document is nested deeper than %d levels", limits_.MaxDepth));
    Count(1);
    Frame f;
    f.value = std::move(value);
    f.anchor = anchor;
    f.nodesAtStart = nodes_;
    stack_.push_back(std::move(f));
  }

  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    std::size_t count = nodes_ - f.nodesAtStart + 1;
    Finish(std::move(f.value), f.anchor, count);
  }

  // Places a complete value (already counted, `count` values in all) into its parent or as the
  // root, and records its anchor.
  void Finish(json value, const std::string& anchor, std::size_t count) {
    if (!anchor.empty()) anchors_[anchor] = {value, count};
    if (stack_.empty()) {
      root_ = std::move(value);
      return;
    }
    Frame& f = stack_.back();
    if (f.value.is_array()) {
      f.value.push_back(std::move(value));
      return;
    }
    f.haveKey = false;
    if (f.keyIsMerge) {
      f.merges.push_back(std::move(value));
      return;
    }
    if (HasKey(f, f.key)) Fail(Sprintf("mapping key %q already defined", f.key));
    AddKey(f, f.key, std::move(value));
  }

  static bool HasKey(Frame& f, const std::string& key) {
    auto& obj = f.value.get_ref<json::object_t&>();
    if (obj.size() <= kLinearKeys) {
      for (const auto& [k, v] : obj)
        if (k == key) return true;
      return false;
    }
    if (f.keys.empty())
      for (const auto& [k, v] : obj) f.keys.insert(k);
    return f.keys.contains(key);
  }

  // Appends without ordered_map's own linear duplicate search; HasKey ran before.
  static void AddKey(Frame& f, const std::string& key, json value) {
    auto& obj = f.value.get_ref<json::object_t&>();
    using Base = std::vector<std::pair<const std::string, json>>;
    static_cast<Base&>(obj).emplace_back(key, std::move(value));
    if (!f.keys.empty()) f.keys.insert(key);
  }

  // "<<" entries add the keys of their maps that the map does not set itself; within a list
  // of maps the earlier map wins.
  void ApplyMerges(Frame& f) {
    for (const json& m : f.merges) {
      if (m.is_object()) {
        MergeOne(f, m);
      } else if (m.is_array()) {
        for (const json& e : m) {
          if (!e.is_object()) Fail("map merge requires map or sequence of maps as the value");
          MergeOne(f, e);
        }
      } else {
        Fail("map merge requires map or sequence of maps as the value");
      }
    }
  }

  void MergeOne(Frame& f, const json& m) {
    for (const auto& [k, v] : m.items()) {
      if (!HasKey(f, k)) AddKey(f, k, v);
    }
  }

  json TypeScalar(const std::string& tag, const std::string& raw, bool repair) {
    if (tag == "?") {
      json v = ResolvePlain(raw);
      if (limits_.KeepText && !v.is_null() && !v.is_string()) return json(raw);
      return v;
    }
    std::string value = repair ? RepairEscapes(raw) : raw;
    if (tag == "!") return json(std::move(value));
    if (std::string_view(tag).starts_with(kTagPrefix)) {
      std::string_view name = std::string_view(tag).substr(kTagPrefix.size());
      if (name == "str" || name == "binary" || name == "timestamp") return json(value);
      json v = ResolvePlain(value);
      bool ok = (name == "null" && v.is_null()) || (name == "bool" && v.is_boolean()) ||
                (name == "int" && v.is_number_integer()) || (name == "float" && v.is_number());
      if (!ok) Fail(Sprintf("cannot read %q as !!%s", value, name));
      if (name == "float") return json(v.get<double>());
      return v;
    }
    // Local tags carry no type of their own here.
    return ResolvePlain(value);
  }

  const Limits& limits_;
  std::vector<Frame> stack_;
  std::optional<json> root_;
  std::unordered_map<std::string, std::pair<json, std::size_t>> anchors_;
  std::size_t nodes_ = 0;
  std::pair<std::size_t, std::size_t> mark_;
};

// yaml-cpp's events into the builder: the lenient reader, for texts the fast one refuses.
class LenientHandler : public YAML::EventHandler {
 public:
  explicit LenientHandler(Builder& b) : b_(b) {}

  void OnDocumentStart(const YAML::Mark& mark) override { At(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    At(mark);
    b_.Null(Name(anchor));
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    At(mark);
    if (!b_.Alias(Name(anchor))) throw LimitError{"anchor is used inside its own definition"};
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    At(mark);
    b_.Scalar(tag, Name(anchor), value, true);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    At(mark);
    b_.SequenceStart(Name(anchor));
  }
  void OnSequenceEnd() override { b_.SequenceEnd(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    At(mark);
    b_.MapStart(Name(anchor));
  }
  void OnMapEnd() override { b_.MapEnd(); }

 private:
  void At(const YAML::Mark& m) {
    b_.SetMark(static_cast<std::size_t>(std::max(m.line, 0)),
               static_cast<std::size_t>(std::max(m.column, 0)));
  }
  static std::string Name(YAML::anchor_t a) {
    return a == 0 ? std::string() : "#" + std::to_string(a);
  }
  Builder& b_;
};

// libyaml's events into the builder: several times faster than yaml-cpp. Anything it refuses
// (tabs as separators, which yaml-cpp allows, among others) or an alias it cannot resolve
// throws Reread. The first document only; the rest of the stream is not read.
class FastReader {
 public:
  FastReader(std::string_view text, Builder& b) : b_(b) {
    yaml_parser_initialize(&p_);
    yaml_parser_set_encoding(&p_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&p_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~FastReader() { yaml_parser_delete(&p_); }
  FastReader(const FastReader&) = delete;
  FastReader& operator=(const FastReader&) = delete;

  void Run() {
    for (;;) {
      Event e(p_);
      const yaml_event_t& ev = e.ev;
      b_.SetMark(ev.start_mark.line, ev.start_mark.column);
      switch (ev.type) {
        case YAML_STREAM_END_EVENT:
        case YAML_DOCUMENT_END_EVENT:
          return;
        case YAML_ALIAS_EVENT:
          if (!b_.Alias(Text(ev.data.alias.anchor))) throw Reread{};
          break;
        case YAML_SCALAR_EVENT: {
          const auto& sc = ev.data.scalar;
          std::string tag;
          if (sc.tag == nullptr || std::string_view(Text(sc.tag)) == "!")
            tag = sc.style == YAML_PLAIN_SCALAR_STYLE && sc.tag == nullptr ? "?" : "!";
          else
            tag = Text(sc.tag);
          std::string value(reinterpret_cast<const char*>(sc.value), sc.length);
          // yaml-cpp reads a plain null form as a null event, and a null key as "".
          if (tag == "?" && IsNullForm(value))
            b_.Null(Text(sc.anchor));
          else
            b_.Scalar(tag, Text(sc.anchor), value, false);
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          b_.SequenceStart(Text(ev.data.sequence_start.anchor));
          break;
        case YAML_SEQUENCE_END_EVENT:
          b_.SequenceEnd();
          break;
        case YAML_MAPPING_START_EVENT:
          b_.MapStart(Text(ev.data.mapping_start.anchor));
          break;
        case YAML_MAPPING_END_EVENT:
          b_.MapEnd();
          break;
        default:  // stream and document starts, no event
          break;
      }
    }
  }

 private:
  struct Event {
    explicit Event(yaml_parser_t& p) {
      if (!yaml_parser_parse(&p, &ev)) throw Reread{};
    }
    ~Event() { yaml_event_delete(&ev); }
    yaml_event_t ev{};
  };
  static std::string Text(const yaml_char_t* s) {
    return s == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(s));
  }

  yaml_parser_t p_{};
  Builder& b_;
};

// Texts that would read back as another type, merge keys, texts with control characters (a
// lone CR is kept in a plain scalar by yaml-cpp's emitter but read as a line break), and texts
// that start like a document marker ("---", "...", "--- a"): written bare at the top they read
// back as the marker.
bool NeedsQuotes(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  if ((s.starts_with("---") || s.starts_with("...")) && (s.size() == 3 || s[3] == ' ')) return true;
  return !ResolvePlain(s).is_string() || s == "<<";
}

bool HasUnicodeBreak(std::string_view s) {
  return s.find("\xc2\x85") != std::string_view::npos ||
         s.find("\xe2\x80\xa8") != std::string_view::npos ||
         s.find("\xe2\x80\xa9") != std::string_view::npos;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return ".nan";
  if (std::isinf(v)) return v > 0 ? ".inf" : "-.inf";
  std::string s = FormatFloat(v, 'g', -1);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

bool Emit(YAML::Emitter& out, const json& v, int depth, int maxDepth) {
  if (depth > maxDepth) return false;
  switch (v.type()) {
    case json::value_t::null:
      out << YAML::Null;
      return true;
    case json::value_t::boolean:
      out << (v.get<bool>() ? "true" : "false");
      return true;
    case json::value_t::number_integer:
      out << v.get<std::int64_t>();
      return true;
    case json::value_t::number_unsigned:
      out << v.get<std::uint64_t>();
      return true;
    case json::value_t::number_float:
      out << FloatText(v.get<double>());
      return true;
    case json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      // NEL, LS and PS written raw read back as line breaks: escaped, with the rest of this
      // one text's non-ASCII.
      if (HasUnicodeBreak(s))
        out << YAML::EscapeNonAscii << YAML::DoubleQuoted;
      else if (NeedsQuotes(s))
        out << YAML::DoubleQuoted;
      out << s;
      return true;
    }
    case json::value_t::binary: {
      const auto& b = v.get_binary();
      out << YAML::Binary(b.data(), b.size());
      return true;
    }
    case json::value_t::array:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginSeq;
      for (const json& e : v)
        if (!Emit(out, e, depth + 1, maxDepth)) return false;
      out << YAML::EndSeq;
      return true;
    case json::value_t::object:
      if (v.empty()) out << YAML::Flow;
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.items()) {
        out << YAML::Key;
        if (HasUnicodeBreak(k))
          out << YAML::EscapeNonAscii << YAML::DoubleQuoted;
        else if (NeedsQuotes(k))
          out << YAML::DoubleQuoted;
        out << k << YAML::Value;
        if (!Emit(out, e, depth + 1, maxDepth)) return false;
      }
      out << YAML::EndMap;
      return true;
    case json::value_t::discarded:
      out << YAML::Null;
      return true;
  }
  return true;
}

std::unexpected<Error> FailAt(const Builder& b, const std::string& message) {
  auto [line, column] = b.LastMark();
  return Unexpected(Errorf("yaml: line %d, column %d: %s", line + 1, column + 1, message));
}
// libyaml's reading; nullopt for a text it leaves to the lenient reader.
std::optional<Result<json>> ParseFast(std::string_view text, const Limits& limits) {
  Builder b(limits);
  try {
    FastReader reader(text, b);
    reader.Run();
  } catch (const LimitError& e) {
    return FailAt(b, e.message);
  } catch (const Reread&) {
    return std::nullopt;
  }
  auto root = b.TakeRoot();
  return Result<json>(root ? std::move(*root) : json(nullptr));
}

// yaml-cpp's reading, which also takes tabs as separators and decides every refusal.
Result<json> ParseLenient(std::string_view text, const Limits& limits) {
  std::istringstream in{std::string(text)};
  Builder b(limits);
  LenientHandler handler(b);
  try {
    YAML::Parser parser(in);
    if (!parser.HandleNextDocument(handler)) return json(nullptr);
  } catch (const LimitError& e) {
    return FailAt(b, e.message);
  } catch (const YAML::Exception& e) {
    return Unexpected(
        Errorf("yaml: line %d, column %d: %s", e.mark.line + 1, e.mark.column + 1, e.msg));
  }
  auto root = b.TakeRoot();
  return root ? std::move(*root) : json(nullptr);
}

}  // namespace

json ResolvePlain(std::string_view s) {
  if (IsNullForm(s)) return json(nullptr);
  if (s == "true" || s == "True" || s == "TRUE") return json(true);
  if (s == "false" || s == "False" || s == "FALSE") return json(false);
  char c = s[0];
  if (!(IsDigit(c) || c == '-' || c == '+' || c == '.')) return json(std::string(s));

  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o')) {
    bool hex = s[1] == 'x';
    std::string_view digits = s.substr(2);
    bool ok = hex ? AllOf(digits, IsHexDigit)
                  : AllOf(digits, [](char d) { return d >= '0' && d <= '7'; });
    if (ok) {
      if (auto v = ParseDigits(digits, hex ? 16 : 8)) return FromUnsigned(*v);
      return json(std::string(s));  // beyond 64 bits: no number holds it
    }
  }

  std::string_view digits = s;
  bool negative = false;
  if (digits[0] == '-' || digits[0] == '+') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (AllOf(digits, IsDigit)) {
    if (auto v = ParseDigits(digits, 10)) {
      if (!negative) return FromUnsigned(*v);
      if (*v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
        return json(static_cast<std::int64_t>(0 - *v));
    }
    return json(ToDouble(s));  // too large for 64 bits: the nearest real
  }

  if (digits == ".inf" || digits == ".Inf" || digits == ".INF")
    return json(negative ? -std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::infinity());
  if (s == ".nan" || s == ".NaN" || s == ".NAN")
    return json(std::numeric_limits<double>::quiet_NaN());
  if (IsCoreFloat(s)) return json(ToDouble(s));
  return json(std::string(s));
}

Result<json> Parse(std::string_view text, const Limits& limits) {
  if (text.size() > limits.MaxBytes)
    return Unexpected(
        Errorf("yaml: input of %d bytes exceeds the limit of %d", text.size(), limits.MaxBytes));
  // UTF-8 only: broken sequences must not reach names and passwords, and a NUL byte would
  // make yaml-cpp guess a UTF-16/32 encoding and read garbage.
  if (std::size_t bad = FirstUnreadable(text); bad != std::string_view::npos)
    return Unexpected(Errorf("yaml: invalid UTF-8 or control character at byte %d", bad));
  auto fast = ParseFast(text, limits);
  if (fast) return std::move(*fast);
  return ParseLenient(text, limits);
}

Result<std::string> Write(const json& value, int maxDepth) {
  YAML::Emitter out;
  if (!Emit(out, value, 0, maxDepth))
    return Unexpected(Errorf("yaml: value is nested deeper than %d levels", maxDepth));
  if (!out.good()) return Unexpected(Errorf("yaml: %s", out.GetLastError()));
  std::string s = out.c_str();
  s += '\n';
  return s;
}

}  // namespace veyra::yaml
