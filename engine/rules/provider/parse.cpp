/*
 * Reads a rule set in one of three formats and feeds it to a Strategy, which RulesParse resets
 * first. Text and YAML are taken line by line: each rule goes to Insert, and FinishInsert closes
 * the run. YAML lines are decoded one at a time behind the remembered header, with a shortcut for
 * plain items, so the whole file is never held as a tree. The compact form is a zstd stream whose
 * header is checked piece by piece before the body is unpacked under a size cap and handed over
 * whole.
 */
#include "engine/rules/provider/parse.h"

#include <sys/mman.h>
#include <zstd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/common/errors/gofmt.h"
#include "engine/common/yaml/yaml.h"

namespace veyra::rules::provider {

namespace {

using constant::provider::RuleFormat;

constexpr std::string_view kSpace = " \t\r\n\v\f";

// Returns a view into `s`, or an empty one when there is only white space.
std::string_view Trim(std::string_view s) {
  std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Text

void TextParse(std::string_view bytes, Strategy& s) {
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    // On a last line without a line feed `lf` is npos and substr takes all that remains; a CR
    // before the feed goes with the trim.
    std::string_view line = Trim(bytes.substr(0, lf));
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(lf + 1);
    // Comments count only at the start of a line: "a # b" is inserted whole.
    if (line.empty() || line.front() == '#' || line.starts_with("//")) continue;
    s.Insert(line);
  }
  s.FinishInsert();
}

// YAML

// The first items of the two lists of the record the lines are decoded into; a list that a
// line does not mention keeps its value.
struct Record {
  // No value means the list is absent, null or empty; an empty string means its first item was
  // null or ''.
  std::optional<std::string> payload, rules;
};

// Sets the record's lists from one decoded document; false when the document does not have the
// record's shape.
bool Take(const nlohmann::ordered_json& doc, Record& rec, bool& any) {
  if (doc.is_null()) return true;
  if (!doc.is_object()) return false;
  // Works on a copy, so a bad "rules" list cannot leave "payload" half updated in the caller's
  // record.
  Record next = rec;
  for (auto [key, slot] : {std::pair{"payload", &next.payload}, std::pair{"rules", &next.rules}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    // An explicit null clears the list, while a key that is missing keeps the earlier value.
    if (it->is_null()) {
      slot->reset();
      continue;
    }
    if (!it->is_array()) return false;
    std::optional<std::string> first;
    // All items are visited although only the first is kept, because a single number or map
    // refuses the document.
    for (const auto& e : *it) {
      std::string text;
      if (e.is_string())
        text = e.get<std::string>();
      else if (!e.is_null())
        return false;
      if (!first) first = std::move(text);
    }
    *slot = std::move(first);
  }
  rec = std::move(next);
  any = rec.payload || rec.rules;
  return true;
}

bool Decode(std::string_view doc, Record& rec, bool& any) {
  // A document is just the header and one line, so small limits do; a line beyond them fails to
  // decode and is skipped by the caller.
  yaml::Limits limits;
  limits.MaxBytes = 1 << 20;
  limits.MaxDepth = 16;
  limits.MaxNodes = 1 << 12;
  limits.KeepText = true;
  auto tree = yaml::Parse(doc, limits);
  return tree && Take(*tree, rec, any);
}

// The rule text of a plain item line ("  - text", optionally quoted, optionally followed by a
// " #" comment) as the full decode would give it; nullopt when the line needs the full decode.
std::optional<std::string> FastItem(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i == line.size() || line[i] != '-') return std::nullopt;
  ++i;
  // "-text" is a plain scalar in YAML, not an item, so the dash must end the line or be followed
  // by a space.
  if (i < line.size() && line[i] != ' ') return std::nullopt;
  for (unsigned char c : line)
    if (c < 0x20 || c >= 0x7f) return std::nullopt;  // tabs, controls, UTF-8: full decode
  std::string_view rest = line.substr(i);
  std::size_t b = rest.find_first_not_of(' ');
  if (b == std::string_view::npos) return std::string();  // "-": a null item
  rest = rest.substr(b);
  std::string out;
  std::string_view after;
  char q = rest.front();
  if (q == '\'' || q == '"') {
    std::size_t j = 1;
    for (;; ++j) {
      if (j >= rest.size()) return std::nullopt;
      char c = rest[j];
      if (q == '"' && c == '\\') return std::nullopt;  // escapes: full decode
      if (c != q) {
        out += c;
        continue;
      }
      // Two single quotes stand for one: 'it''s' gives it's.
      if (q == '\'' && j + 1 < rest.size() && rest[j + 1] == '\'') {
        out += '\'';
        ++j;
        continue;
      }
      break;
    }
    after = rest.substr(j + 1);
    std::size_t k = after.find_first_not_of(' ');
    // After the closing quote only spaces or a comment set off by a space may follow: 'a' #x
    // passes, 'a'#x goes to the full decode.
    if (k != std::string_view::npos && (k == 0 || after[k] != '#')) return std::nullopt;
    return out;
  }
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // A plain text starting with one of these may mean something else in YAML. Refusing too much
  // costs only time.
  if (kIndicators.find(q) != std::string_view::npos) return std::nullopt;
  std::size_t hash = rest.find(" #");
  std::string_view text = rest.substr(0, hash);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // "a: b" and "a:" would be maps, while "a:b" stays plain text.
  if (text.find(": ") != std::string_view::npos || text.ends_with(':')) return std::nullopt;
  if (text == "~" || text == "null" || text == "Null" || text == "NULL") return std::string();
  return std::string(text);
}

// Whether a header line is a bare top-level "payload:" or "rules:" key, and which.
std::optional<bool> BareHeader(std::string_view header) {
  std::string_view h = header;
  std::size_t hash = h.find(" #");
  h = Trim(h.substr(0, hash));
  // Looks at the untrimmed line, since the indent is gone from `h`. The caller skips blank lines,
  // so front() has a character to read.
  if (header.front() == ' ') return std::nullopt;
  if (h == "payload:") return true;
  if (h == "rules:") return false;
  return std::nullopt;
}

Result<> YamlParse(std::string_view bytes, Strategy& s) {
  std::string buf;
  buf.reserve(256);
  std::size_t headerLen = 0;
  bool found = false;
  std::optional<bool> bare;  // the header's list when it allows the fast path
  Record rec;
  while (!bytes.empty()) {
    std::size_t lf = bytes.find('\n');
    std::string_view line;
    if (lf == std::string_view::npos) {
      if (!found) return Unexpected("file must have a `payload` field");
      line = bytes;
      bytes = {};
    } else {
      line = bytes.substr(0, lf + 1);
      bytes = bytes.substr(lf + 1);
    }
    std::string_view t = Trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (!found) {
      buf.assign(line);
      // The line still ends in its line feed, so the test item lands below it; "payload:" then
      // decodes to a list and is accepted as the header.
      buf += "  - ''";
      // A separate record keeps the empty test item out of `rec`.
      Record probe;
      bool any = false;
      if (Decode(buf, probe, any) && any) {
        found = true;
        buf.assign(line);
        headerLen = buf.size();
        bare = BareHeader(line);
      }
      continue;
    }
    // Tests whether a value is present, not the value: false stands for "rules:" and also takes
    // the fast path.
    if (bare) {
      if (auto item = FastItem(line)) {
        (*bare ? rec.payload : rec.rules) = std::move(*item);
        // One of the two lists was set just above, so the dereference holds; "payload" wins when
        // both are present.
        const std::string& text = rec.payload ? *rec.payload : *rec.rules;
        if (!text.empty()) s.Insert(text);
        continue;
      }
    }
    // Cuts the buffer back to the header, so each line is decoded without the ones before it.
    buf.resize(headerLen);
    buf.append(line);
    bool any = false;
    bool ok = Decode(buf, rec, any);
    buf.resize(headerLen);
    // A line that does not decode is dropped and the rest of the file still counts.
    if (!ok) continue;
    const std::optional<std::string>& text = rec.payload ? rec.payload : rec.rules;
    if (text && !text->empty()) s.Insert(*text);
  }
  s.FinishInsert();
  return {};
}

// Compact form

// A zstd stream read in order from a byte range.
class ZstdReader {
 public:
  explicit ZstdReader(std::string_view bytes) : in_{bytes.data(), bytes.size(), 0} {
    ctx_ = ZSTD_createDStream();
    // Bounds the memory a frame can demand; one asking for a larger window fails in Read.
    if (ctx_) ZSTD_DCtx_setParameter(ctx_, ZSTD_d_windowLogMax, kQrbWindowLogMax);
  }
  ~ZstdReader() { ZSTD_freeDStream(ctx_); }
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  bool Ok() const { return ctx_ != nullptr; }

  // Up to `n` bytes; fewer only at the end of the data.
  Result<std::size_t> Read(void* dst, std::size_t n) {
    ZSTD_outBuffer out{dst, n, 0};
    while (out.pos < out.size) {
      std::size_t inAt = in_.pos, outAt = out.pos;
      std::size_t r = ZSTD_decompressStream(ctx_, &out, &in_);
      if (ZSTD_isError(r)) return Unexpected(Errorf("zstd: %s", ZSTD_getErrorName(r)));
      // Neither side moved, so no more output will come; without this exit the loop would spin.
      if (in_.pos == inAt && out.pos == outAt) break;  // input used up
    }
    return out.pos;
  }

  // Exactly `n` bytes: "EOF" when none were left, "unexpected EOF" when some were.
  Result<> ReadFull(void* dst, std::size_t n) {
    auto got = Read(dst, n);
    if (!got) return Unexpected(got.error());
    if (*got == n) return {};
    return Unexpected(*got == 0 ? "EOF" : "unexpected EOF");
  }

  // A compressed stream cannot seek, so the bytes are unpacked and thrown away in steps: 40000
  // goes as 16384, 16384 and 7232.
  Result<> Skip(std::uint64_t n) {
    char scratch[16384];
    while (n > 0) {
      std::size_t step = n < sizeof scratch ? static_cast<std::size_t>(n) : sizeof scratch;
      auto r = ReadFull(scratch, step);
      if (!r) return r;
      n -= step;
    }
    return {};
  }

 private:
  ZSTD_DStream* ctx_ = nullptr;
  ZSTD_inBuffer in_;
};

// An anonymous mapping of the cap's size: only the pages written become resident, and it grows
// without the copies a growing buffer makes.
class BodyBuffer {
 public:
  explicit BodyBuffer(std::size_t cap) : cap_(cap) {
    void* p = ::mmap(nullptr, cap, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // On failure the pointer stays null, which the caller has to check through Data().
    if (p != MAP_FAILED) data_ = static_cast<std::uint8_t*>(p);
  }
  ~BodyBuffer() {
    if (data_) ::munmap(data_, cap_);
  }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;
  std::uint8_t* Data() const { return data_; }
  std::size_t Cap() const { return cap_; }

 private:
  std::size_t cap_;
  std::uint8_t* data_ = nullptr;
};

// Shifts in an unsigned value, so a set top bit is no overflow; it comes out as a negative number.
std::int64_t BigEndian64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return static_cast<std::int64_t>(v);
}

Result<> QrbParse(std::string_view bytes, Strategy& s) {
  if (!s.ReadsQrb()) return Unexpected("invalid format");
  ZstdReader z(bytes);
  if (!z.Ok()) return Unexpected("zstd: cannot create a decoder");
  // 4 bytes of magic, 1 of behavior, then two 8-byte numbers at offsets 5 and 13.
  std::uint8_t head[21];
  if (auto r = z.ReadFull(head, 4); !r) return r;
  if (std::memcmp(head, "QRB\x01", 4) != 0) return Unexpected("invalid QrbMagic bytes");
  if (auto r = z.ReadFull(head + 4, 1); !r) return r;
  if (head[4] != constant::provider::Byte(s.Behavior())) return Unexpected("invalid behavior");
  if (auto r = z.ReadFull(head + 5, 16); !r) return r;
  std::int64_t count = BigEndian64(head + 5);
  std::int64_t extra = BigEndian64(head + 13);
  // Has to come before the casts below, which would turn a negative length into a huge one.
  if (extra < 0) return Unexpected("length is invalid");
  if (static_cast<std::uint64_t>(extra) > kMaxQrbBody)
    return Unexpected(Errorf("rule-set body is larger than %d bytes", kMaxQrbBody));
  if (auto r = z.Skip(static_cast<std::uint64_t>(extra)); !r) return r;
  // Skipped bytes and body share one limit; the check above keeps this from wrapping.
  std::size_t cap = kMaxQrbBody - static_cast<std::size_t>(extra);
  // The spare byte tells a full body from one too large: with a cap of 100, reading 101 bytes is
  // the error.
  BodyBuffer body(cap + 1);
  if (!body.Data()) return Unexpected("rule-set body: out of memory");
  std::size_t size = 0;
  while (size <= cap) {
    auto got = z.Read(body.Data() + size, body.Cap() - size);
    if (!got) return Unexpected(got.error());
    if (*got == 0) break;
    size += *got;
  }
  if (size > cap) return Unexpected(Errorf("rule-set body is larger than %d bytes", kMaxQrbBody));
  // The span points into `body`, which is unmapped on return, so it is valid only during this
  // call.
  return s.FromQrb(std::span<const std::uint8_t>(body.Data(), size), count);
}

}  // namespace

Result<> RulesParse(std::string_view bytes, Strategy& s, RuleFormat format) {
  // Runs before the format is looked at, so it takes effect even when parsing then fails.
  s.Reset();
  switch (format) {
    case RuleFormat::QrbRule:
      return QrbParse(bytes, s);
    case RuleFormat::TextRule:
      TextParse(bytes, s);
      return {};
    case RuleFormat::YamlRule:
      break;
  }
  return YamlParse(bytes, s);
}

}  // namespace veyra::rules::provider
