/*
 * Feeds RulesParse byte strings in its three formats and checks which rules reach the strategy or
 * which error comes back. Text and YAML cases go into a Recorder, so results compare as plain
 * string lists. Compact cases build a header and body in memory, compress them with zstd and load
 * them into the real domain, address and classical strategies. The last test streams a body far
 * past kMaxQrbBody and bounds the memory the failing load may take.
 */
#include "engine/rules/provider/parse.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zstd.h>

#include <string>
#include <vector>

#include "engine/log/log.h"
#include "engine/rules/parser.h"

namespace veyra::rules::provider {
namespace {

using constant::provider::RuleFormat;

// Keeps the texts it is given.
class Recorder final : public Strategy {
 public:
  RuleBehavior Behavior() const override { return RuleBehavior::Domain; }
  int Count() const override { return static_cast<int>(rules.size()); }
  bool ShouldResolveIP() const override { return false; }
  bool ShouldFindProcess() const override { return false; }
  bool Match(constant::Metadata&) const override { return false; }
  void Reset() override { rules.clear(); }
  void Insert(std::string_view r) override { rules.emplace_back(r); }
  // Lets Parsed check that a successful parse ends with FinishInsert and does not just stop after
  // the last Insert.
  void FinishInsert() override { finished = true; }
  std::vector<std::string> rules;
  bool finished = false;
};

// Starts from a new Recorder each time, so no rule or finished flag carries over between inputs.
// The error text is evaluated only when the check fails, which is when ok holds an error.
std::vector<std::string> Parsed(std::string_view bytes, RuleFormat f) {
  Recorder r;
  auto ok = RulesParse(bytes, r, f);
  EXPECT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(r.finished);
  return r.rules;
}

using V = std::vector<std::string>;

TEST(RuleSetText, TrimmedRulesWithoutComments) {
  // Indentation does not stop "#" or "//" from opening a comment, lines of blanks or a tab give no
  // rule, and c.com counts although no line end follows it.
  EXPECT_EQ(Parsed("a.com\r\n  # note\r\n\r\n// other\r\n  b.com  \r\n\t\n#x\nc.com",
                   RuleFormat::TextRule),
            (V{"a.com", "b.com", "c.com"}));
  EXPECT_EQ(Parsed("", RuleFormat::TextRule), V{});
}

// Items stay text, so 1e3 is not turned into a number, and a plain *.b.com is taken as a rule, not
// as a YAML alias.
TEST(RuleSetYaml, LineByLineItems) {
  struct Case {
    const char* name;
    std::string in;
    V want;
  } cases[] = {
      {"comments, quotes, trailing comments",
       "# head\nname: x\npayload:\n  # between\n  - a.com # c\n\n  - '*.b.com'\n  - *.b.com\n"
       "  - \"c.com\"\n  - 'it''s'\n  - 1e3\n",
       {"a.com", "*.b.com", "c.com", "it's", "1e3"}},
      {"rules header, CRLF, last line without LF",
       "rules:\r\n  - a.com\r\n  - +.b.com",
       {"a.com", "+.b.com"}},
      {"a line that does not decode is skipped",
       "payload:\n  - [a\n  - b.com\n  - c: d\n  - \"x\\ty\"\n",
       {"b.com", "x\ty"}},
      {"no header, final LF", "name: x\n- a.com\n", {}},
      {"nothing", "", {}},
      {"null items and indented header", "  payload:\n    - ~\n    -\n    - a.com\n", {"a.com"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.in, RuleFormat::YamlRule), c.want) << c.name;

  // Input that ends inside its first line without a header is an error, and so is a header with no
  // line end; the empty input above gives an empty list instead.
  Recorder r;
  auto bad = RulesParse("payload:", r, RuleFormat::YamlRule);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "file must have a `payload` field");
}

// The fast path and the full decode agree line for line.
TEST(RuleSetYaml, FastPathAgreesWithTheFullDecode) {
  const char* items[] = {"a.com",  "a.com # c", "'*.b.com'", "'x' # y",  "\"q\"",   "a#b",
                         "a.com:", "a: b",      "'x'y",      "~",        "null",    "true",
                         "0x10",   "-x",        "? a",       "a.com   ", "'a # b'", "\"a#b\" #c"};
  for (const char* it : items) {
    std::string fast = std::string("payload:\n  - ") + it + "\n";
    // A leading comment on the header turns the fast path off.
    std::string full = std::string("payload: # slow\n  - ") + it + "\n";
    // Only the two results are compared, so an item that both ways skip passes too, as two empty
    // lists.
    EXPECT_EQ(Parsed(fast, RuleFormat::YamlRule), Parsed(full, RuleFormat::YamlRule)) << it;
  }
}

// Compact form

std::string BE64(std::int64_t v) {
  // Fills from the last byte to the first, taking the low eight bits each round. 5 becomes seven
  // zero bytes and 05; -1 becomes eight ff bytes, because the shift keeps the sign.
  std::string s(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) s[i] = static_cast<char>(v & 0xff);
  return s;
}

std::string Zstd(const std::string& raw) {
  // The bound is zstd's worst case for this size, so one call has room; the resize then cuts the
  // buffer to the bytes written.
  std::string out(ZSTD_compressBound(raw.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), raw.data(), raw.size(), 3));
  return out;
}

std::string Header(std::uint8_t behavior, std::int64_t count, std::int64_t extra) {
  // The explicit length 4 leaves out the literal's terminating zero. The header is 21 bytes: magic
  // at 0, behaviour at 4, count at 5, extra length at 13.
  return std::string("QRB\x01", 4) + static_cast<char>(behavior) + BE64(count) + BE64(extra);
}

std::string DomainBody() {
  std::string b;
  component::trie::DomainSet::FromPatterns({"a.com", "+.b.com"})->WriteBin(b);
  return b;
}

std::string QrbError(const std::string& qrb, Strategy& s) {
  auto r = RulesParse(qrb, s, RuleFormat::QrbRule);
  return r ? "ok" : r.error().Message();
}

TEST(RuleSetQrb, HeaderAndBody) {
  DomainStrategy d;
  // The ten x bytes are the extra block the header announces. They must be skipped exactly, or the
  // body would be read from the wrong offset.
  EXPECT_EQ(QrbError(Zstd(Header(0, 5, 10) + std::string(10, 'x') + DomainBody()), d), "ok");
  EXPECT_EQ(d.Count(), 5);  // the header's count, whatever the body holds
  constant::Metadata m;
  m.Host = "x.b.com";
  EXPECT_TRUE(d.Match(m));
  m.Host = "c.com";
  EXPECT_FALSE(d.Match(m));

  // Each case breaks one thing in an otherwise plausible file. Nine header bytes stop four bytes
  // into the count, and an extra length of 100 is followed by only three bytes.
  struct Case {
    const char* name;
    std::string qrb, want;
  } cases[] = {
      {"behaviour byte of ipcidr", Zstd(Header(1, 1, 0) + DomainBody()), "invalid behavior"},
      {"negative extra length", Zstd(Header(0, 1, -1) + DomainBody()), "length is invalid"},
      {"bad magic", Zstd("QRB\x02" + Header(0, 1, 0).substr(4)), "invalid QrbMagic bytes"},
      {"empty stream", Zstd(""), "EOF"},
      {"short header", Zstd(Header(0, 1, 0).substr(0, 9)), "unexpected EOF"},
      {"extra block past the end", Zstd(Header(0, 1, 100) + "abc"), "unexpected EOF"},
      {"not zstd", "QRB\x01", "zstd: Unknown frame descriptor"},
  };
  for (const auto& c : cases) {
    DomainStrategy s;
    EXPECT_EQ(QrbError(c.qrb, s), c.want) << c.name;
  }
  // A body the set reader refuses is an error and leaves no set.
  DomainStrategy s;
  EXPECT_NE(QrbError(Zstd(Header(0, 1, 0) + "\x07"), s), "ok");
  EXPECT_FALSE(s.Match(m));

  // The classical strategy is refused with "invalid format", not with the "invalid behavior" that
  // a mismatched byte gives.
  ClassicalStrategy c(ParseRule);
  EXPECT_EQ(QrbError(Zstd(Header(2, 1, 0)), c), "invalid format");

  IpcidrStrategy ip;
  component::cidr::IpCidrSet set;
  ASSERT_TRUE(set.AddIpCidrForString("10.0.0.0/8"));
  ASSERT_TRUE(set.Merge());
  std::string body;
  component::cidr::WriteIpCidrSet(set, body);
  EXPECT_EQ(QrbError(Zstd(Header(1, 3, 0) + body), ip), "ok");
  EXPECT_EQ(ip.Count(), 3);
  EXPECT_TRUE(ip.ShouldResolveIP());
  m.DstIP = *netip::Addr::Parse("10.1.2.3");
  EXPECT_TRUE(ip.Match(m));
}

// On Linux ru_maxrss is a high-water mark in KiB that never falls, so a difference of two readings
// shows only growth beyond the earlier peak.
long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A zero-filled 1 GiB body stops at the cap without holding much more than the cap.
TEST(RuleSetQrb, BodyPastTheCapFails) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, 1);
  std::string compressed, head = Header(0, 1, 0), zeros(1 << 20, '\0');
  std::string chunk(ZSTD_CStreamOutSize(), '\0');
  // With ZSTD_e_continue a call is done once the input is consumed, though output may stay
  // buffered in cctx. With ZSTD_e_end it loops until zstd returns 0, meaning the frame is fully
  // flushed. A failed ASSERT leaves only this lambda, not the test.
  auto feed = [&](const std::string& in, ZSTD_EndDirective end) {
    ZSTD_inBuffer ib{in.data(), in.size(), 0};
    for (bool done = false; !done;) {
      ZSTD_outBuffer ob{chunk.data(), chunk.size(), 0};
      std::size_t left = ZSTD_compressStream2(cctx, &ob, &ib, end);
      ASSERT_FALSE(ZSTD_isError(left));
      compressed.append(chunk.data(), ob.pos);
      done = end == ZSTD_e_end ? left == 0 : ib.pos == ib.size;
    }
  };
  feed(head, ZSTD_e_continue);
  // 1023 blocks of 1 MiB plus the closing one make 1 GiB after the header.
  for (int i = 0; i < 1023; ++i) feed(zeros, ZSTD_e_continue);
  feed(zeros, ZSTD_e_end);
  ZSTD_freeCCtx(cctx);
  ASSERT_LT(compressed.size(), std::size_t{1} << 20);

  // Read after compression, so the compressor's own peak is already in the baseline.
  long before = PeakRssKiB();
  DomainStrategy s;
  EXPECT_EQ(QrbError(compressed, s), "rule-set body is larger than 67108864 bytes");
  // Allows 100 MiB: the 64 MiB cap and some slack, far below the 1 GiB a full decompression would
  // need.
  EXPECT_LT(PeakRssKiB() - before, 100 * 1024);
}

}  // namespace
}  // namespace veyra::rules::provider
