/*
 * Exercises Parse, ResolvePlain and Write through their public interface, so the fast reader, the
 * fall back to yaml-cpp and the tree builder are seen only by their results. Two helpers reduce a
 * parse to either its tree or its error text, and most cases compare that with a JSON literal. The
 * cases cover scalar typing, keys and merges, size limits, malformed text and round trips from
 * Write back through Parse. They share no state and can run in any order.
 */
#include "engine/common/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace veyra::yaml {
namespace {

using json = nlohmann::ordered_json;

// EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot stand in a
// function with a result. After a failure the caller goes on with a null tree.
json MustParse(std::string_view text) {
  auto r = Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : json();
}

// A text that parses yields "no error", so comparing against that string checks for some failure
// where the wording comes from yaml-cpp.
std::string ParseError(std::string_view text, const Limits& limits = Limits()) {
  auto r = Parse(text, limits);
  return r ? std::string("no error") : r.error().Message();
}

TEST(YamlParse, CoreSchemaTypingOfPlainScalars) {
  json v = MustParse("a: 010\nb: \"010\"\nc: yes\nd: ~\n");
  EXPECT_EQ(v, json::parse(R"({"a":10,"b":"010","c":"yes","d":null})"));
  EXPECT_TRUE(v["a"].is_number_integer());

  struct Case {
    const char* plain;
    json want;
  };
  const Case cases[] = {
      {"", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"nUll", "nUll"},
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"False", false},
      {"tRUE", "tRUE"},
      {"on", "on"},
      {"0x1F", 31},
      {"0o17", 15},
      {"0X1F", "0X1F"},  // the core schema has lower-case prefixes only
      {"0b101", "0b101"},
      {"1_000", "1_000"},
      {"-0x1F", "-0x1F"},
      {"+12", 12},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"1.5", 1.5},
      {"-.5", -0.5},
      {"1e3", 1000.0},
      {"1.", 1.0},
      {"1e", "1e"},
      {".", "."},
      {"1.2.3", "1.2.3"},
      {"-.inf", -std::numeric_limits<double>::infinity()},
      {".Inf", std::numeric_limits<double>::infinity()},
      {"2001-12-14", "2001-12-14"},
      {"12:30", "12:30"},
  };
  for (const auto& c : cases) {
    json got = ResolvePlain(c.plain);
    EXPECT_EQ(got, c.want) << c.plain;
    // JSON equality converts between number kinds, so 1000 equals 1000.0; only the type check
    // tells "1e3" read as a real from an integer.
    EXPECT_EQ(got.type(), c.want.type()) << c.plain;
  }
  EXPECT_TRUE(ResolvePlain("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(ResolvePlain("9223372036854775807").is_number_integer());
  // 2^64 is one past the unsigned range, so the digit parse overflows and the value falls back to
  // a double, which holds this power of two exactly.
  EXPECT_DOUBLE_EQ(ResolvePlain("18446744073709551616").get<double>(), 18446744073709551616.0);
  EXPECT_TRUE(std::isnan(ResolvePlain(".NaN").get<double>()));
  EXPECT_TRUE(ResolvePlain(".nAn").is_string());
}

TEST(YamlParse, QuotedBlockAndTaggedScalars) {
  json v = MustParse(
      "a: '1'\n"
      "b: \"true\"\n"
      "c: |\n  12\n"
      "d: !!str 12\n"
      "e: !!int \"12\"\n"
      "f: !!float 1\n"
      "g:\n"
      "h: ''\n"
      "i: \"\\N\\_\\L\\x41\\u00e4\"\n");
  EXPECT_EQ(
      v,
      json::parse(
          R"({"a":"1","b":"true","c":"12\n","d":"12","e":12,"f":1.0,"g":null,"h":"","i":"\u0085\u00a0\u2028A\u00e4"})"));
  // ResolvePlain makes "1" an integer and the float tag then converts it; the comparison above
  // would accept either kind.
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_NE(ParseError("a: !!int abc\n").find("cannot read \"abc\" as !!int"), std::string::npos);
}

TEST(YamlParse, KeysAnchorsAndMerges) {
  json v = MustParse(
      "base: &b {type: ss, port: 1, udp: true}\n"
      "other: &o {cipher: none, port: 2}\n"
      "p1:\n  <<: *b\n  port: 3\n"
      "p2:\n  <<: [*o, *b]\n"
      "list: [*b, *b]\n"
      "1: one\n"
      "'<<': quoted\n");
  // Merges are applied when the map ends, so its own port stays 3 and comes first although "<<" is
  // written above it. Member order matters here, as ordered_json compares objects as sequences.
  EXPECT_EQ(v["p1"], json::parse(R"({"port":3,"type":"ss","udp":true})"));
  // Earlier maps of a merge list win.
  EXPECT_EQ(v["p2"], json::parse(R"({"cipher":"none","port":2,"type":"ss","udp":true})"));
  EXPECT_EQ(v["list"][1]["type"], "ss");
  EXPECT_EQ(v["1"], "one");
  // Only a plain << is a merge key; the quoted one is an ordinary key.
  EXPECT_EQ(v["<<"], "quoted");

  EXPECT_NE(ParseError("a: 1\nb: 2\na: 3\n").find("mapping key \"a\" already defined"),
            std::string::npos);
  EXPECT_NE(ParseError("a:\n  <<: 5\n").find("map merge requires"), std::string::npos);
  EXPECT_NE(ParseError("? [a]\n: 1\n").find("mapping keys must be scalars"), std::string::npos);
  EXPECT_NE(ParseError("a: *missing\n"), "no error");
}

TEST(YamlParse, LargeMapsStayLinearAndRejectDuplicates) {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  json v = MustParse(text);
  ASSERT_EQ(v.size(), 20000u);
  EXPECT_EQ(v["k19999"], 19999);
  // Past 16 keys the duplicate check moves from a scan to a hash set filled from the keys already
  // present. k5 was added before that switch, so this also proves the backfill.
  EXPECT_NE(ParseError(text + "k5: again\n").find("\"k5\" already defined"), std::string::npos);
}

TEST(YamlParse, BoundsAgainstHostileInput) {
  // Deep flow and block nesting fail cleanly instead of exhausting the stack.
  std::string flow = std::string(100000, '[') + "1" + std::string(100000, ']');
  EXPECT_NE(ParseError(flow).find("nested deeper than 256 levels"), std::string::npos);
  EXPECT_NE(ParseError(std::string(100000, '[')), "no error");
  std::string block;
  // Each line is indented one space more, opening a new map inside the last; the 257th is refused.
  for (int i = 0; i < 300; ++i) block += std::string(i, ' ') + "k:\n";
  EXPECT_NE(ParseError(block).find("nested deeper"), std::string::npos);

  // Aliases count at their full size: nine levels of tenfold aliases.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", " : "") + prev;
    bomb += "]\n";
  }
  Limits small;
  small.MaxNodes = 100000;
  // Keys are not counted, a list counts itself: a0 is 11 values, a1 111, a2 1111, a3 11111. With
  // the root that makes 12345, a4 adds 1, and its eighth alias brings the total to 101234, over
  // the limit before that copy is made.
  EXPECT_NE(ParseError(bomb, small).find("more than 100000 values"), std::string::npos);
  small.MaxBytes = 8;
  EXPECT_EQ(ParseError("a: 123456\n", small), "yaml: input of 10 bytes exceeds the limit of 8");
}

TEST(YamlParse, DocumentsAndSyntaxErrors) {
  EXPECT_EQ(MustParse(""), json(nullptr));
  EXPECT_EQ(MustParse("# only a comment\n"), json(nullptr));
  EXPECT_EQ(MustParse("42"), json(42));
  EXPECT_EQ(MustParse("a: 1\n---\nb: 2\n"), json::parse(R"({"a":1})"));
  EXPECT_EQ(ParseError("a: \"x\xff\x81\"\n"), "yaml: invalid UTF-8 or control character at byte 5");
  EXPECT_EQ(ParseError("a: \xed\xa0\x80\n"),
            "yaml: invalid UTF-8 or control character at byte 3");  // a surrogate
  // The explicit length keeps the NUL bytes, at which a plain C string would end.
  EXPECT_EQ(ParseError(std::string("n\0\0\0a: 1", 8)),
            "yaml: invalid UTF-8 or control character at byte 1");
  EXPECT_EQ(MustParse("a:\t\"tab\"\r\n"), json::parse(R"({"a":"tab"})"));
  // The literal is split because the "a" after \xbf would be taken as another hex digit. The byte
  // order mark passes the character check and does not become part of the key.
  EXPECT_EQ(MustParse("\xef\xbb\xbf"
                      "a: \xc3\xa4\xf0\x9f\x98\x80\n")["a"],
            "\xc3\xa4\xf0\x9f\x98\x80");
  // Read by libyaml; yaml-cpp read this key as "".
  EXPECT_EQ(MustParse("{? '\n\n  ' : v}"), json::parse(R"({"\n":"v"})"));
  std::string err = ParseError("a: [1, 2\nb: 3\n");
  EXPECT_EQ(err.rfind("yaml: line ", 0), 0u) << err;
}

TEST(YamlWrite, RoundTripsEveryKind) {
  json v = json::parse(R"({
    "name": "a: b", "num-text": "010", "bool-text": "true", "null-text": "null", "empty": "",
    "int": -7, "big": 18446744073709551615, "real": 100.0, "frac": 0.25, "tiny": 1e-300,
    "yes": true, "no": null, "list": [1, "2", [], {}], "map": {"1": "x", "<<": "y"},
    "multi": "line one\nline two", "cr": "\r", "tab": "a\tb", "nul": "a\u0000b", "cjk": "香港 01",
    "nel": "a\u0085b", "ls": "香\u2028港", "\u2029": "ps"
  })");
  // JSON has no literal for infinity, so it is added after parsing.
  v["inf"] = -std::numeric_limits<double>::infinity();
  auto text = Write(v);
  ASSERT_TRUE(text.has_value());
  json back = MustParse(*text);
  EXPECT_EQ(back, v) << *text;
  EXPECT_TRUE(back["real"].is_number_float());
  EXPECT_TRUE(back["big"].is_number_unsigned());

  // Document markers as text, alone at the top, in a list and as keys (fuzz reproducers).
  for (const char* t : {"---", "...", "--- a", "... b", "---a", "----", "..x"}) {
    // json{{t, t}} is a one-member object, with the text as both key and value.
    for (json w : {json(t), json::array({t}), json{{t, t}}}) {
      auto out = Write(w);
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(MustParse(*out), w) << *out;
    }
  }

  json deep = json::array();
  // Builds 301 nested arrays; Write counts the root as depth 0 and gives up beyond 256.
  for (int i = 0; i < 300; ++i) deep = json::array({deep});
  EXPECT_FALSE(Write(deep).has_value());
}

TEST(YamlParse, KeepTextLeavesPlainScalarsAsWritten) {
  Limits keep;
  keep.KeepText = true;
  auto r = Parse("- 1e3\n- true\n- 0x1F\n- ~\n-\n- '010'\n- .inf\n- a.com\n", keep);
  ASSERT_TRUE(r) << r.error().Message();
  // Null forms stay null even with KeepText; other typed plain scalars return their source text,
  // so 0x1F is not turned into 31.
  EXPECT_EQ(*r, json::parse(R"(["1e3","true","0x1F",null,null,"010",".inf","a.com"])"));
  // The guards still hold.
  EXPECT_FALSE(Parse(std::string("- a\0b\n", 6), keep));
}

}  // namespace
}  // namespace veyra::yaml
