/*
 * Exercises the proxy-list parser through its public factory, with small documents written inline.
 * Table cases pin down which entries are taken, in what order and with which error text; further
 * tests follow a name through the overrides and feed share links, plain and base64 encoded.
 * Expected results are compared by proxy name, because the name shows both the selection and the
 * rewriting.
 */
#include "engine/adapter/provider/parser.h"

#include <gtest/gtest.h>

#include "engine/common/utils/base64.h"

namespace veyra::adapter::provider {
namespace {

std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p->Name());
  return out;
}

// Every argument defaults to "not configured", so a test names only what it is about. Meant for
// settings that compile; refused expressions are tested on the factory directly.
ProxiesParser Make(std::string_view filter = "", std::string_view exclude = "",
                   std::string_view excludeType = "", std::string dialer = "",
                   OverrideSchema o = {}) {
  auto p = NewProxiesParser(filter, exclude, excludeType, std::move(dialer), std::move(o));
  EXPECT_TRUE(p.has_value()) << p.error().Message();
  return *p;
}

TEST(ProxiesParser, FiltersInOrderAndTakesEachNameOnce) {
  // The entries are chosen for their edge cases: A1 appears twice with different types, one entry
  // has no name, and one has the number 7 as its name, which is not text and so is skipped.
  const char* doc = R"(
proxies:
  - {name: B1, type: direct}
  - {name: A1, type: direct}
  - {name: AB, type: direct}
  - {name: A1, type: reject}
  - {type: direct}
  - {name: 7, type: direct}
)";
  // An empty want list means that the parser must return an error.
  struct Case {
    const char* filter;
    const char* exclude;
    const char* excludeType;
    std::vector<std::string> want;
  } cases[] = {
      {"A`B", "", "", {"A1", "AB", "B1"}},  // by filter, then position; AB in A's pass only
      {"", "", "", {"B1", "A1", "AB"}},     // no filter: every entry with a text name, once
      {"", "^A", "", {"B1"}},               // exclude-filter
      {"a", "", "", {}},                    // case-sensitive
      {"", "", "DIRECT|ss", {"A1"}},        // exclude-type ignores case; the reject A1 stays
      {"", "", "direct|REJECT", {}},        // nothing left
      {"", "", "reject", {"B1", "A1", "AB"}},  // an entry without type is dropped too
  };
  for (const auto& c : cases) {
    auto got = Make(c.filter, c.exclude, c.excludeType)(doc);
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.filter;
      // The message depends on whether a filter was given, not on what removed the entries: the
      // exclude-type case that leaves nothing still reports a file without proxies.
      EXPECT_EQ(got.error().Message(), *c.filter ? "doesn't match any proxy, please check your filter"
                                                 : "file doesn't have any proxy");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.filter << ": " << got.error().Message();
    EXPECT_EQ(Names(*got), c.want) << c.filter << "/" << c.exclude << "/" << c.excludeType;
  }
}

TEST(ProxiesParser, Overrides) {
  OverrideSchema o;
  o.AdditionalPrefix = "P-";
  o.AdditionalSuffix = "-S";
  o.ProxyName.push_back({*rules::common::Regex::CompileCaseSensitive("S$"), "T"});
  // Traced from "x": prefix and suffix give "P-x-S", the first rule turns the final S into T for
  // "P-x-T", and the second matches "P-x" and writes the named group followed by the first, giving
  // "xP-T".
  o.ProxyName.push_back({*rules::common::Regex::CompileCaseSensitive("^(P)-(?<n>\\w)"), "${n}$1"});
  auto got = Make("", "", "", "D1", o)("proxies: [{name: x, type: direct}]");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(Names(*got), std::vector<std::string>{"xP-T"});

  OverrideSchema bad;
  // The pattern has no group 9, so the replacement fails, and the whole parse must fail with it.
  bad.ProxyName.push_back({*rules::common::Regex::CompileCaseSensitive("x"), "$9"});
  auto err = Make("", "", "", "", bad)("proxies: [{name: x, type: direct}]");
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().Message().rfind("proxy name replace error: ", 0), 0u)
      << err.error().Message();
}

TEST(ProxiesParser, ContentErrors) {
  struct Case {
    std::string content;
    // A star at the end compares only the start of the message, and a star at the front only its
    // end. That leaves out the parts worded by the YAML reader or the proxy parser.
    std::string want;  // the error text, or its start when it ends in "*"
  } cases[] = {
      {"other: 1", "file must have a `proxies` field"},
      {"", "file must have a `proxies` field"},
      {"proxies: []", "file doesn't have any proxy"},
      {"proxies:\n  - {name: a, type: direct}\n  - {name: b, type: nosuch}", "proxy 1 error: *"},
      {"just text", "*convert v2ray subscribe error: format invalid"},
      {"proxies: 3", "*, convert v2ray subscribe error: format invalid"},
  };
  for (const auto& c : cases) {
    auto got = Make()(c.content);
    // In the "nosuch" case the first entry is valid, yet the load still fails and names index 1,
    // the second entry.
    ASSERT_FALSE(got.has_value()) << c.content;
    const std::string& msg = got.error().Message();
    if (c.want.back() == '*') {
      EXPECT_EQ(msg.rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << msg;
    } else if (c.want.front() == '*') {
      EXPECT_TRUE(msg.ends_with(c.want.substr(1))) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
  // Bad expressions are refused when the parser is made.
  auto f = NewProxiesParser("ok`a(", "", "", "", {});
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message().rfind("invalid filter regex: ", 0), 0u);
  auto e = NewProxiesParser("", "(", "", "", {});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message().rfind("invalid excludeFilter regex: ", 0), 0u);
}

TEST(ProxiesParser, ShareLinkContent) {
  // The converter turns the links into entries the proxy parser builds.
  std::string links = "socks5://u@h:1#no\ntrojan://pw@h.example:443#T1";
  for (const std::string& content : {links, utils::EncodeBase64(links, utils::Base64::Std)}) {
    auto got = Make()(content);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    bool trojan = false;
    // Only the trojan link's name is looked for, so the test does not depend on how the other link
    // is named.
    for (const auto& p : *got) trojan = trojan || p->Name() == "T1";
    EXPECT_TRUE(trojan);
  }
  // A filter reads the converted names.
  auto none = Make("^X")(links);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "doesn't match any proxy, please check your filter");
}

}  // namespace
}  // namespace veyra::adapter::provider
