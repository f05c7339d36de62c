/*
 * Exercises a table-driven mapper between ordered JSON trees and C++ structs: the field tables
 * registered with VEYRA_RECORD tell Decoder how to fill a struct and Encode how to write one. Most
 * tests parse a short YAML text into a tree, decode it under one tag key, and compare the result
 * with "ok" or an exact error message, so message wording is part of what is pinned. Several tests
 * decode repeatedly into the same record, and what the earlier calls left there is part of the
 * later checks. The closing tests encode a filled record, decode it again, and cover per-type
 * codecs, record hooks and moved input.
 */
#include "engine/common/structure/structure.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/errors/gofmt.h"
#include "engine/common/netip/netip.h"
#include "engine/common/yaml/yaml.h"

namespace veyra::structure {
namespace {

using json = nlohmann::ordered_json;

// Embedded into ProxyOption: its keys sit beside the outer record's keys in the input map, yet
// error paths carry the struct name, as in 'BasicOption.routing-mark'.
struct BasicOption {
  std::string Interface;
  int RoutingMark = 0;
};
VEYRA_RECORD(BasicOption, VEYRA_FIELD(Interface, R"(proxy:"interface-name,omitempty")"),
             VEYRA_FIELD(RoutingMark, R"(proxy:"routing-mark,omitempty")"))

struct WsOptions {
  std::string Path;
  std::map<std::string, std::string> Headers;
  int MaxEarlyData = 0;
};
VEYRA_RECORD(WsOptions, VEYRA_FIELD(Path, R"(proxy:"path,omitempty")"),
             VEYRA_FIELD(Headers, R"(proxy:"headers,omitempty")"),
             VEYRA_FIELD(MaxEarlyData, R"(proxy:"max-early-data,omitempty")"))

struct ProxyOption : BasicOption {
  std::string Name;
  std::string Server;
  int Port = 0;
  bool SkipCertVerify = false;
  // Optional, so a preset false can be told apart from unset when the input holds null.
  std::optional<bool> Udp;
  std::vector<std::string> Alpn;
  WsOptions Ws;
  // The non-empty default makes it visible whether an absent key leaves the field alone.
  std::string Cipher = "auto";
};
// name, server and port carry no omitempty, which makes them required at the top level. Table
// order matters too: decoding follows it and stops at the first failing top-level field, so moving
// an entry changes which fields are already set when an error comes back.
VEYRA_RECORD(ProxyOption, VEYRA_EMBED(BasicOption), VEYRA_FIELD(Name, R"(proxy:"name")"),
             VEYRA_FIELD(Server, R"(proxy:"server")"), VEYRA_FIELD(Port, R"(proxy:"port")"),
             VEYRA_FIELD(SkipCertVerify, R"(proxy:"skip-cert-verify,omitempty")"),
             VEYRA_FIELD(Udp, R"(proxy:"udp,omitempty")"),
             VEYRA_FIELD(Alpn, R"(proxy:"alpn,omitempty")"),
             VEYRA_FIELD(Ws, R"(proxy:"ws-opts,omitempty")"),
             VEYRA_FIELD(Cipher, R"(proxy:"cipher,omitempty")"))

struct GroupOption {
  std::string Name;
  bool IncludeAll = false;
  // Starts as true so that decoding false is an observable change.
  bool Lazy = true;
};
VEYRA_RECORD(GroupOption, VEYRA_FIELD(Name, R"(group:"name")"),
             VEYRA_FIELD(IncludeAll, R"(group:"include-all,omitempty")"),
             VEYRA_FIELD(Lazy, R"(group:"lazy,omitempty")"))

// One field of each destination kind, all optional, for the conversion tables.
struct Scalars {
  bool B = false;
  std::int8_t I8 = 0;
  int I = 0;
  std::int64_t I64 = 0;
  std::uint16_t U16 = 0;
  std::uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  std::vector<std::uint8_t> Bytes;
  std::vector<int> Ints;
  std::map<std::string, std::string> Headers;
  // The integer key type forces the decoder to convert map keys as well as values.
  std::map<int, std::string> ByPort;
  std::optional<int> Opt;
  json Any;
  netip::Prefix Cidr;
  std::vector<netip::Addr> Ips;
};
VEYRA_RECORD(Scalars, VEYRA_FIELD(B, R"(x:"b,omitempty")"), VEYRA_FIELD(I8, R"(x:"i8,omitempty")"),
             VEYRA_FIELD(I, R"(x:"i,omitempty")"), VEYRA_FIELD(I64, R"(x:"i64,omitempty")"),
             VEYRA_FIELD(U16, R"(x:"u16,omitempty")"), VEYRA_FIELD(U64, R"(x:"u64,omitempty")"),
             VEYRA_FIELD(F32, R"(x:"f32,omitempty")"), VEYRA_FIELD(F64, R"(x:"f64,omitempty")"),
             VEYRA_FIELD(S, R"(x:"s,omitempty")"), VEYRA_FIELD(Bytes, R"(x:"bytes,omitempty")"),
             VEYRA_FIELD(Ints, R"(x:"ints,omitempty")"),
             VEYRA_FIELD(Headers, R"(x:"headers,omitempty")"),
             VEYRA_FIELD(ByPort, R"(x:"by-port,omitempty")"),
             VEYRA_FIELD(Opt, R"(x:"opt,omitempty")"), VEYRA_FIELD(Any, R"(x:"any,omitempty")"),
             VEYRA_FIELD(Cidr, R"(x:"cidr,omitempty")"), VEYRA_FIELD(Ips, R"(x:"ips,omitempty")"))

struct Underscored {
  int A = 0;
};
// The tag itself holds an underscore, so the exact name 'a_b' and the rewritten name 'a-b' differ
// and error messages reveal which lookup was used.
VEYRA_RECORD(Underscored, VEYRA_FIELD(A, R"(group:"a_b")"))

struct NonAscii {
  int A = 0;
  int B = 0;
};
VEYRA_RECORD(NonAscii, VEYRA_FIELD(A, R"(x:"ärger-ω")"), VEYRA_FIELD(B, R"(x:"яблоко")"))

json Yaml(std::string_view text) {
  // A parse failure is recorded without ending the test; the caller then goes on with a null tree.
  // The error is read only when there is one.
  auto r = yaml::Parse(text);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
  return r ? *r : json();
}

const Decoder& ProxyDecoder() {
  // Built once on first use and shared by the tests. Weak typing lets text such as '443' fill an
  // int, and the rewriter lets interface_name match interface-name.
  static const Decoder d({.TagKey = "proxy", .WeakTyping = true, .KeyRewriter = &UnderscoreToDash});
  return d;
}

// Folds success and failure into one string so a single comparison checks both. The record is
// passed by reference and keeps whatever was written before a failure, which several tests inspect
// afterwards.
template <class R>
std::string DecodeError(const Decoder& d, const json& src, R& out) {
  auto r = d.Decode(src, out);
  return r ? std::string("ok") : r.error().Message();
}

// Builds a decoder for the "x" tags on each call; it has no key rewriter, so only exact and
// case-insensitive key matches apply.
std::string ScalarError(std::string_view yamlText, Scalars& out, bool weak = true) {
  Decoder d({.TagKey = "x", .WeakTyping = weak});
  return DecodeError(d, Yaml(yamlText), out);
}

TEST(Decoder, KeyLookupRewritesOnlyWhenAsked) {
  // The four spellings cover an exact match, a match through the rewriter, a match by letter case,
  // and one that needs both at once.
  for (const char* key :
       {"skip-cert-verify", "skip_cert_verify", "SKIP-CERT-VERIFY", "Skip_Cert_Verify"}) {
    ProxyOption p;
    json src = Yaml("{name: a, server: s, port: 1}");
    src[key] = true;
    ASSERT_EQ(DecodeError(ProxyDecoder(), src, p), "ok") << key;
    EXPECT_TRUE(p.SkipCertVerify) << key;
  }
  Decoder group({.TagKey = "group", .WeakTyping = true});
  GroupOption g;
  ASSERT_EQ(DecodeError(group, Yaml("{name: g, include_all: true, LAZY: false}"), g), "ok");
  // This decoder has no rewriter, so include_all does not match include-all. The unmatched key is
  // ignored rather than reported, and the field keeps its default.
  EXPECT_FALSE(g.IncludeAll);
  EXPECT_FALSE(g.Lazy);  // the case-insensitive scan still applies

  // Letter case beyond ASCII folds too; other bytes must match.
  Decoder x({.TagKey = "x"});
  NonAscii n;
  ASSERT_EQ(DecodeError(x, Yaml("{ÄRGER-Ω: 1, ЯБЛОКО: 2}"), n), "ok");
  EXPECT_EQ(n.A, 1);
  EXPECT_EQ(n.B, 2);
  // With no rewriter the underscore does not equal the dash, so the first field is missing.
  EXPECT_EQ(DecodeError(x, Yaml("{ärger_ω: 1, яблоко: 2}"), n), "key 'ärger-ω' missing");
}

TEST(Decoder, TopLevelFieldsMissingNullAndPresets) {
  ProxyOption p;
  EXPECT_EQ(DecodeError(ProxyDecoder(), Yaml("{name: a, port: 1}"), p), "key 'server' missing");
  // For a required field, null counts the same as an absent key.
  EXPECT_EQ(DecodeError(ProxyDecoder(), Yaml("{name: a, server: ~, port: 1}"), p),
            "key 'server' missing");
  // The rewritten key is named when the exact lookup failed.
  Underscored u;
  Decoder rewriting({.TagKey = "group", .KeyRewriter = &UnderscoreToDash});
  // Here the exact key exists but holds null, so the message keeps the tag's spelling. With an
  // empty map the exact lookup finds nothing and the message names 'a-b'. The key A-B then matches
  // that rewritten name by letter case.
  EXPECT_EQ(DecodeError(rewriting, Yaml("{a_b: null}"), u), "key 'a_b' missing");
  EXPECT_EQ(DecodeError(rewriting, Yaml("{}"), u), "key 'a-b' missing");
  EXPECT_EQ(DecodeError(rewriting, Yaml("{A-B: 3}"), u), "ok");
  EXPECT_EQ(u.A, 3);

  ProxyOption q;
  // Must be set before decoding, since the check below is that null does not clear it.
  q.Udp = false;
  ASSERT_EQ(DecodeError(ProxyDecoder(),
                        Yaml("{name: a, server: s, port: '443', udp: null, interface_name: eth0,"
                             " ws-opts: {path: /ws, headers: {Host: h}}}"),
                        q),
            "ok");
  EXPECT_EQ(q.Port, 443);
  EXPECT_EQ(q.Udp, false);         // null keeps the preset
  EXPECT_EQ(q.Cipher, "auto");     // absent keeps the preset
  EXPECT_EQ(q.Interface, "eth0");  // embedded base, through the rewriter
  EXPECT_EQ(q.Ws.Path, "/ws");
  EXPECT_EQ(q.Ws.Headers.at("Host"), "h");

  // The first failing top-level field stops decoding; earlier fields keep their new values.
  ProxyOption r;
  EXPECT_EQ(DecodeError(ProxyDecoder(), Yaml("{name: a, server: s, port: [1], alpn: [h2]}"), r),
            "'port' expected type 'int', got unconvertible type '[]interface {}'");
  EXPECT_EQ(r.Server, "s");
  EXPECT_TRUE(r.Alpn.empty());
  // A top-level value that is not a map has no field path, so the message names the record type.
  EXPECT_EQ(DecodeError(ProxyDecoder(), Yaml("[1]"), r),
            "'ProxyOption' expected a map, got 'slice'");
}

TEST(Decoder, EmbeddedAndNestedPaths) {
  ProxyOption p;
  // The key is at the top level of the input, but the path in the message goes through the
  // embedded struct.
  EXPECT_EQ(DecodeError(ProxyDecoder(), Yaml("{routing-mark: x, name: a, server: s, port: 1}"), p),
            "cannot parse 'BasicOption.routing-mark' as int: parsing \"x\": invalid syntax");
  // Two failures of a nested record, in field order.
  EXPECT_EQ(DecodeError(ProxyDecoder(),
                        Yaml("{name: a, server: s, port: 1,"
                             " ws-opts: {path: [1], max-early-data: x}}"),
                        p),
            "'ws-opts.path' expected type 'string', got unconvertible type '[]interface {}',"
            "cannot parse 'ws-opts.max-early-data' as int: parsing \"x\": invalid syntax");
}

// Quoted values are parsed as number texts: prefixes select the base ('010' is octal 8, '0o17' is
// 15), a single underscore between digits is skipped, and range is enforced, so '300' fails for an
// int8. Unquoted values are already numbers and are converted without a range error.
TEST(Decoder, WeakScalarConversions) {
  struct Case {
    const char* yaml;
    std::string want;  // "ok" or the message
    // Null in the failing rows, where only the message is compared.
    std::function<bool(const Scalars&)> check;
  };
  // Integers wrap to the field's width: 300 becomes 300 - 256 = 44 in an int8, and -1 becomes
  // 65535 in a uint16. Reals drop the fraction, so -2.9 gives -2; 1e300 saturates at the int64
  // maximum, while NaN and a negative real for an unsigned field give 0. A real written to a
  // string uses exponent form, so 100.0 becomes 1E+02. A hexadecimal real needs its p exponent:
  // 0x1p-2 is 0.25, but 0x1.8 is refused.
  const Case cases[] = {
      {"i: '0x1F'", "ok", [](auto& s) { return s.I == 31; }},
      {"i: '010'", "ok", [](auto& s) { return s.I == 8; }},
      {"i: '1_000'", "ok", [](auto& s) { return s.I == 1000; }},
      {"i: '-0b101'", "ok", [](auto& s) { return s.I == -5; }},
      {"i: '0o17'", "ok", [](auto& s) { return s.I == 15; }},
      {"i: '_1'", "cannot parse 'i' as int: parsing \"_1\": invalid syntax", nullptr},
      {"i: '1__0'", "cannot parse 'i' as int: parsing \"1__0\": invalid syntax", nullptr},
      {"i: ' 1'", "cannot parse 'i' as int: parsing \" 1\": invalid syntax", nullptr},
      {"i8: '300'", "cannot parse 'i8' as int: parsing \"300\": value out of range", nullptr},
      {"i8: '-128'", "ok", [](auto& s) { return s.I8 == -128; }},
      {"i8: 300", "ok", [](auto& s) { return s.I8 == 44; }},
      {"u16: -1", "ok", [](auto& s) { return s.U16 == 65535; }},
      {"u16: '-1'", "cannot parse 'u16' as int: parsing \"-1\": invalid syntax", nullptr},
      {"u16: '65536'", "cannot parse 'u16' as int: parsing \"65536\": value out of range", nullptr},
      {"i: 2.9", "ok", [](auto& s) { return s.I == 2; }},
      {"i: -2.9", "ok", [](auto& s) { return s.I == -2; }},
      {"u64: -1.5", "ok", [](auto& s) { return s.U64 == 0; }},
      {"i64: 1e300", "ok",
       [](auto& s) { return s.I64 == std::numeric_limits<std::int64_t>::max(); }},
      {"i64: .nan", "ok", [](auto& s) { return s.I64 == 0; }},
      {"i64: 18446744073709551615", "ok", [](auto& s) { return s.I64 == -1; }},
      {"i: true", "'i' expected type 'int', got unconvertible type 'bool'", nullptr},
      {"b: 0", "ok", [](auto& s) { return !s.B; }},
      {"b: 7", "ok", [](auto& s) { return s.B; }},
      {"b: 'true'", "'b' expected type 'bool', got unconvertible type 'string'", nullptr},
      {"b: 1.0", "'b' expected type 'bool', got unconvertible type 'float64'", nullptr},
      {"s: 1.5", "ok", [](auto& s) { return s.S == "1.5E+00"; }},
      {"s: 100.0", "ok", [](auto& s) { return s.S == "1E+02"; }},
      {"s: 0.25", "ok", [](auto& s) { return s.S == "2.5E-01"; }},
      {"s: 8080", "ok", [](auto& s) { return s.S == "8080"; }},
      {"s: true", "'s' expected type 'string', got unconvertible type 'bool'", nullptr},
      {"f64: '1_000.5'", "ok", [](auto& s) { return s.F64 == 1000.5; }},
      {"f64: '0x1p-2'", "ok", [](auto& s) { return s.F64 == 0.25; }},
      {"f64: '-Infinity'", "ok",
       [](auto& s) { return s.F64 == -std::numeric_limits<double>::infinity(); }},
      {"f64: '0x1.8'", "cannot parse 'f64' as int: parsing \"0x1.8\": invalid syntax", nullptr},
      {"f64: 3", "ok", [](auto& s) { return s.F64 == 3.0; }},
      {"f32: '1e39'", "cannot parse 'f32' as int: parsing \"1e39\": value out of range", nullptr},
      {"f32: 0.1", "ok", [](auto& s) { return s.F32 == 0.1f; }},
      {"f64: false", "'f64' expected type 'float64', got unconvertible type 'bool'", nullptr},
      {"opt: '12'", "ok", [](auto& s) { return s.Opt == 12; }},
      {"any: {a: [1, x]}", "ok", [](auto& s) { return s.Any == json::parse(R"({"a":[1,"x"]})"); }},
      {"cidr: 10.0.0.0/8", "ok", [](auto& s) { return s.Cidr.String() == "10.0.0.0/8"; }},
      {"cidr: 10.0.0.0/40",
       "cannot parse 'cidr' as netip.Prefix: netip.ParsePrefix(\"10.0.0.0/40\"): invalid prefix",
       nullptr},
      {"cidr: {a: 1}",
       "'cidr' expected type 'netip.Prefix', got unconvertible type 'map[string]interface {}'",
       nullptr},
      {"ips: [1.1.1.1, '::1']", "ok",
       [](auto& s) { return s.Ips.size() == 2 && s.Ips[1].String() == "::1"; }},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps one row's value from satisfying the next row's check.
    Scalars s;
    EXPECT_EQ(ScalarError(c.yaml, s), c.want) << c.yaml;
    // Calling an empty std::function would throw, so rows without a check are skipped.
    if (c.check) {
      EXPECT_TRUE(c.check(s)) << c.yaml;
    }
  }
}

TEST(Decoder, StrictTypingRefusesWeakPairs) {
  struct Case {
    const char* yaml;
    std::string want;
  };
  // A small literal such as 5 arrives as a signed int, so strict mode refuses it for unsigned and
  // real fields. 18446744073709551615 does not fit a signed 64-bit value, arrives as unsigned, and
  // is accepted by the real field. A null list element is an error here, while weak typing turns
  // it into 0.
  const Case cases[] = {
      {"i: 5", "ok"},
      {"u64: 5", "'u64' expected type 'uint64', got unconvertible type 'int'"},
      {"f64: 18446744073709551615", "ok"},  // unsigned to real is always allowed
      {"f64: 5", "'f64' expected type 'float64', got unconvertible type 'int'"},
      {"i: '5'", "'i' expected type 'int', got unconvertible type 'string'"},
      {"b: 1", "'b' expected type 'bool', got unconvertible type 'int'"},
      {"s: 1", "'s' expected type 'string', got unconvertible type 'int'"},
      {"ints: [1, null]", "'ints[1]' can not be null"},
      {"bytes: aGk=", "ok"},  // Base64 text regardless of weak typing
  };
  for (const auto& c : cases) {
    Scalars s;
    EXPECT_EQ(ScalarError(c.yaml, s, /*weak=*/false), c.want) << c.yaml;
  }
}

TEST(Decoder, ListsBytesAndMaps) {
  Scalars s;
  // aGk= is Base64 for the bytes 104 and 105, "hi". All three input forms go into the same record,
  // so a decode that appended instead of replacing would show up as "hihi".
  ASSERT_EQ(ScalarError("bytes: aGk=", s), "ok");
  EXPECT_EQ(std::string(s.Bytes.begin(), s.Bytes.end()), "hi");
  ASSERT_EQ(ScalarError("bytes: \"aG\\nk=\"", s), "ok");  // line breaks are ignored
  EXPECT_EQ(std::string(s.Bytes.begin(), s.Bytes.end()), "hi");
  ASSERT_EQ(ScalarError("bytes: [104, 105]", s), "ok");
  EXPECT_EQ(std::string(s.Bytes.begin(), s.Bytes.end()), "hi");

  Scalars bad;
  Decoder d({.TagKey = "x", .WeakTyping = true});
  // Decode is called directly because the error object is needed for its cause, not just its text.
  // The input lacks its padding, which is reported at byte 0 rather than at the end; the misplaced
  // '=' in the next case is reported at its own index, 1.
  auto r = d.Decode(Yaml("bytes: aGk"), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "try decode 'bytes' by base64 error: illegal base64 data at input byte 0");
  ASSERT_EQ(r.error().Unwrap().size(), 1u);  // the Base64 error stays the cause
  EXPECT_EQ(ScalarError("bytes: 'a=Gk'", bad),
            "try decode 'bytes' by base64 error: illegal base64 data at input byte 1");

  Scalars l;
  // Longer than the input list, so leftover elements would be noticed.
  l.Ints = {9, 9, 9, 9};
  ASSERT_EQ(ScalarError("ints: [1, null, 3]", l), "ok");
  EXPECT_EQ(l.Ints, (std::vector<int>{1, 0, 3}));  // a preset list is replaced
  EXPECT_EQ(ScalarError("ints: 1", l), "'ints' is not a slice");
  // A list stops at its first bad element: x is reported at index 1 and y is not mentioned.
  EXPECT_EQ(ScalarError("ints: [1, x, y]", l),
            "cannot parse 'ints[1]' as int: parsing \"x\": invalid syntax");
  EXPECT_EQ(l.Ints, (std::vector<int>{1, 0, 3}));  // a failed list leaves the old one

  Scalars m;
  // Preset entry that must survive, because maps are merged into while lists are replaced.
  m.Headers["Keep"] = "k";
  EXPECT_EQ(ScalarError("headers: {Host: null, User-Agent: ua}", m), "filed headers[Host] invalid");
  EXPECT_EQ(m.Headers.at("User-Agent"), "ua");  // other entries are stored
  EXPECT_EQ(m.Headers.at("Keep"), "k");         // added to the preset map
  EXPECT_EQ(ScalarError("headers: [a]", m), "'headers' expected a map, got 'slice'");
  // A map visits all its entries and joins the failures, in contrast to the list case above.
  std::string both = ScalarError("headers: {A: ~, B: [1]}", m);
  EXPECT_EQ(both,
            "filed headers[A] invalid,"
            "'headers[B]' expected type 'string', got unconvertible type '[]interface {}'");

  Scalars k;
  // Key texts follow the same weak number rules as values, so '0x1bb' becomes 443.
  ASSERT_EQ(ScalarError("by-port: {'80': http, '0x1bb': https}", k), "ok");
  EXPECT_EQ(k.ByPort.at(443), "https");
  EXPECT_EQ(ScalarError("by-port: {x: y}", k),
            "cannot parse 'by-port[x]' as int: parsing \"x\": invalid syntax");
}

struct Inner {
  std::string Host;
  int Port = 0;
};
VEYRA_RECORD(Inner, VEYRA_FIELD(Host, R"(obfs:"host")"), VEYRA_FIELD(Port, R"(obfs:"port")"))

struct Outer {
  std::string Mode;
  Inner In;
  // An int has no fields of its own to squash, so this member exists to provoke the error.
  int Flat = 0;
};
// A squashed record takes its keys from the enclosing map: host and port are read beside mode, not
// from a map of their own.
VEYRA_RECORD(Outer, VEYRA_FIELD(Mode, R"(obfs:"mode")"), VEYRA_FIELD(In, R"(obfs:",squash")"),
             VEYRA_FIELD(Flat, R"(obfs:",squash")"))

struct Holder {
  // Puts Outer one level below the top, where a failing field does not stop the others from being
  // decoded.
  Outer Opts;
};
VEYRA_RECORD(Holder, VEYRA_FIELD(Opts, R"(obfs:"opts")"))

TEST(Decoder, SquashInsideNestedRecords) {
  Decoder d({.TagKey = "obfs", .WeakTyping = true});
  Holder h;
  // Only the squashed int fails. The other fields are still filled, including Port, matched from
  // PORT by letter case and converted from text.
  EXPECT_EQ(DecodeError(d, Yaml("opts: {mode: tls, host: h, PORT: '8443'}"), h),
            "Flat: unsupported type for squash: int");
  EXPECT_EQ(h.Opts.Mode, "tls");
  EXPECT_EQ(h.Opts.In.Host, "h");
  EXPECT_EQ(h.Opts.In.Port, 8443);
}

// Contains itself through a vector, so the input alone decides how deep decoding recurses.
struct Node {
  std::vector<Node> Children;
};
VEYRA_RECORD(Node, VEYRA_FIELD(Children, R"(x:"c,omitempty")"))

TEST(Decoder, NestingIsBounded) {
  json src = json::object();
  // Each pass wraps the previous tree in one more {"c": [...]}, giving 500 record levels against
  // the limit of 100.
  for (int i = 0; i < 500; ++i) src = json{{"c", json::array({src})}};
  Node n;
  Decoder d({.TagKey = "x"});
  std::string err = DecodeError(d, src, n);
  // Searches for the fixed part of the message, and prints only its start on failure, because the
  // path to such a deep field is long.
  EXPECT_NE(err.find("is nested deeper than 100 levels"), std::string::npos) << err.substr(0, 200);

  // Two wrapped levels around an empty object. Decoding into the record used by the failed attempt
  // also shows that it remains usable.
  json shallow = json{{"c", json::array({json{{"c", json::array({json::object()})}}})}};
  EXPECT_EQ(DecodeError(d, shallow, n), "ok");
  ASSERT_EQ(n.Children.size(), 1u);
  EXPECT_EQ(n.Children[0].Children.size(), 1u);
}

TEST(Replacer, ReplacesEveryOccurrence) {
  EXPECT_EQ(UnderscoreToDash.Replace("a_b__c"), "a-b--c");
  // A multi-character pattern is replaced as a unit: both "ab" pairs become x, while the final
  // lone a stays.
  EXPECT_EQ((Replacer{"ab", "x"}).Replace("abab-a"), "xx-a");
}

// ---- writing by the same tables, and the readers' extensions ----

enum class Color { Red, Blue };
}  // namespace
// A specialization has to be declared in a namespace enclosing the primary template, so the
// unnamed namespace is closed before it and reopened after. It also has to come before the first
// record that uses Color.
template <>
struct TextCodec<Color> {
  static constexpr std::string_view kName = "test.Color";
  // Makes the decoder pass on Parse's text as it is, without the "cannot parse 'field' as ..."
  // wrapping seen for netip.Prefix.
  static constexpr bool kPlainError = true;
  static Error Parse(std::string_view t, Color& out) {
    // The comma expression stores the value and then returns an empty Error, which means success.
    // On failure out is left untouched.
    if (t == "red") return out = Color::Red, Error{};
    if (t == "blue") return out = Color::Blue, Error{};
    return Error::New("invalid color");
  }
  // Must produce texts that Parse accepts, or the encode and decode round trip breaks.
  static std::string Format(const Color& c) { return c == Color::Red ? "red" : "blue"; }
};
namespace {

// Used both nested and squashed. On has no omitempty, so a default Part still writes "on":false,
// while an empty Note disappears.
struct Part {
  bool On = false;
  std::string Note;
};
VEYRA_RECORD(Part, VEYRA_FIELD(On, R"(json:"on")"), VEYRA_FIELD(Note, R"(json:"note,omitempty")"))

struct Root {
  int Level = 0;
};
VEYRA_RECORD(Root, VEYRA_FIELD(Level, R"(json:"level")"))

// Text "a=b" in the "yaml" reader; maps everywhere else.
struct Pair {
  std::string A, B;
  static Error VeyraDecodeHook(const json& v, Pair& out, std::string_view tagKey, bool& handled) {
    // Returning no error with handled left false hands the value back to ordinary field-table
    // decoding; that is how maps work under the "yaml" tag too.
    if (tagKey != "yaml" || !v.is_string()) return {};
    // Set before the text is checked, so a malformed pair is also claimed by the hook and its
    // error is final.
    handled = true;
    const std::string& s = v.get_ref<const std::string&>();
    // Splits at the first '=', so "a=b=c" would give A "a" and B "b=c".
    auto eq = s.find('=');
    if (eq == std::string::npos) return Errorf("bad pair %s", s);
    out.A = s.substr(0, eq), out.B = s.substr(eq + 1);
    return {};
  }
};
VEYRA_RECORD(Pair, VEYRA_FIELD(A, R"(yaml:"a")"), VEYRA_FIELD(B, R"(yaml:"b")"))

struct Everything : Root {
  std::string Name;
  std::vector<std::string> List;
  // Left empty by Filled to show that omitempty drops it from the output.
  std::vector<std::string> Dropped;
  std::map<std::string, int> Counts;
  // Iteration order of an unordered map is unspecified, so the exact text comparison depends on
  // the encoder sorting the keys.
  std::unordered_map<std::string, int> Loose;
  std::optional<int> Maybe;
  std::optional<int> Absent;
  std::vector<std::uint8_t> Bytes;
  double Real = 0;
  Color Hue = Color::Red;
  netip::Prefix Net;
  Part Nested;
  Part Flat;
  json Raw;
  std::string Hidden = "h";
  std::uint64_t Big = 0;
  std::int8_t Small = 0;
};
// The table mixes tag cases: Level comes inline from the base, Flat is squashed, Hidden is
// excluded by "-", and Big has an empty tag and is therefore written under its member name.
VEYRA_RECORD(Everything, VEYRA_EMBED(Root), VEYRA_FIELD(Name, R"(yaml:"name" json:"name")"),
             VEYRA_FIELD(List, R"(json:"list,omitempty")"),
             VEYRA_FIELD(Dropped, R"(json:"dropped,omitempty")"),
             VEYRA_FIELD(Counts, R"(json:"counts")"), VEYRA_FIELD(Loose, R"(json:"loose")"),
             VEYRA_FIELD(Maybe, R"(json:"maybe")"), VEYRA_FIELD(Absent, R"(json:"absent")"),
             VEYRA_FIELD(Bytes, R"(json:"bytes")"), VEYRA_FIELD(Real, R"(json:"real")"),
             VEYRA_FIELD(Hue, R"(yaml:"hue" json:"hue")"), VEYRA_FIELD(Net, R"(json:"net")"),
             VEYRA_FIELD(Nested, R"(json:"nested,omitempty")"),
             VEYRA_FIELD(Flat, R"(json:",squash")"), VEYRA_FIELD(Raw, R"(json:"raw")"),
             VEYRA_FIELD(Hidden, R"(json:"-")"), VEYRA_FIELD(Big, ""),
             VEYRA_FIELD(Small, R"(json:"small")"))

Everything Filled() {
  Everything e;
  e.Level = 3;
  e.Name = "n";
  e.List = {"x", "y"};
  e.Counts = {{"b", 2}, {"a", 1}};
  e.Loose = {{"z", 26}, {"m", 13}, {"c", 3}};
  // A present zero must be written as 0, distinct from Absent, which is never set and becomes
  // null.
  e.Maybe = 0;
  // These bytes encode to "+/8BAg==": the first three give '+' and '/', which pins the standard
  // Base64 alphabet, and the fourth forces padding.
  e.Bytes = {0xfb, 0xff, 0x01, 0x02};
  e.Real = 1.5;
  e.Hue = Color::Blue;
  e.Net = *netip::Prefix::Parse("10.1.0.0/16");
  e.Flat.On = true;
  e.Raw = json::parse(R"({"k":[1,"two",null]})");
  // The largest 64-bit unsigned value; passing through a signed or floating type would change the
  // printed digits.
  e.Big = 18446744073709551615u;
  e.Small = -5;
  return e;
}

TEST(Encoder, WritesByTheFieldTable) {
  // The tree keeps insertion order, so comparing its dump checks the order of fields as well as
  // their values.
  auto j = Encode(Filled(), "json");
  ASSERT_TRUE(j) << j.error().Message();
  // Root fields inline, record order, omitempty, sorted map keys, null optional, Base64, field
  // names where the tag has none, "-" skipped, nested records kept although empty.
  EXPECT_EQ(j->dump(),
            R"({"level":3,"name":"n","list":["x","y"],"counts":{"a":1,"b":2},)"
            R"("loose":{"c":3,"m":13,"z":26},"maybe":0,"absent":null,"bytes":"+/8BAg==",)"
            R"("real":1.5,"hue":"blue","net":"10.1.0.0/16","nested":{"on":false},"on":true,)"
            R"("raw":{"k":[1,"two",null]},"Big":18446744073709551615,"small":-5})");

  Everything back;
  // "absent" comes back as null in a field without omitempty, which would count as missing if
  // KeepAbsent were off.
  Decoder d({.TagKey = "json", .KeepAbsent = true});
  ASSERT_TRUE(d.Decode(*j, back));
  // The records define no equality, so the round trip is compared through a second encoding.
  auto again = Encode(back, "json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), j->dump());
}

TEST(Encoder, Failures) {
  Everything e;
  // JSON has no notation for NaN, so the whole encoding fails instead of writing a substitute.
  e.Real = std::numeric_limits<double>::quiet_NaN();
  auto j = Encode(e, "json");
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "json: unsupported value: NaN");
}

TEST(Decoder, KeepAbsentPlainErrorsHooksAndMoves) {
  // Without KeepAbsent, a top-level field with no omitempty is required.
  Everything e;
  EXPECT_FALSE(Decoder({.TagKey = "json"}).Decode(json::object(), e));
  Decoder lenient({.TagKey = "yaml", .KeepAbsent = true});
  ASSERT_TRUE(lenient.Decode(json{{"name", "kept"}}, e));
  // The second decode gets an empty map and must leave the name stored by the first.
  ASSERT_TRUE(lenient.Decode(json::object(), e));
  EXPECT_EQ(e.Name, "kept");

  // A codec that asks for it gives its own error text.
  auto r = lenient.Decode(json{{"hue", "green"}}, e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid color");

  // Moving a tree leaves the texts and values in the record without copies.
  std::string longText(1000, 'x');
  json src{{"name", longText}, {"raw", json::array({longText})}};
  // Taken before the tree is moved from and later only compared as an address.
  const char* before = src["name"].get_ref<const std::string&>().data();
  Everything m;
  ASSERT_TRUE(Decoder({.TagKey = "json", .KeepAbsent = true}).Decode(std::move(src), m));
  EXPECT_EQ(m.Name.data(), before);
  EXPECT_EQ(m.Raw[0], longText);
}

struct Pairs {
  std::vector<Pair> List;
};
VEYRA_RECORD(Pairs, VEYRA_FIELD(List, R"(yaml:"list" json:"list")"))

TEST(Decoder, RecordHookTakesItsShapes) {
  Pairs p;
  Decoder y({.TagKey = "yaml", .KeepAbsent = true});
  // The list mixes both shapes: the string goes through the hook, the map through the field table.
  ASSERT_TRUE(y.Decode(json::parse(R"({"list":["a=1",{"a":"b","b":"2"}]})"), p));
  ASSERT_EQ(p.List.size(), 2u);
  EXPECT_EQ(p.List[0].B, "1");
  EXPECT_EQ(p.List[1].A, "b");
  auto bad = y.Decode(json::parse(R"({"list":["nopair"]})"), p);
  ASSERT_FALSE(bad);
  // The hook's own text arrives without a 'list[0]' path around it.
  EXPECT_EQ(bad.error().Message(), "bad pair nopair");
  // Other readers see a map only.
  EXPECT_FALSE(Decoder({.TagKey = "json"}).Decode(json::parse(R"({"list":["a=1"]})"), p));
}

}  // namespace
}  // namespace veyra::structure
