/*
 * Checks that a profile's YAML text becomes the expected outbound and provider tables, and that
 * groups sort by dependency or fail with a report of their loops. The parse tests run the text
 * through the real profile reader and then parseProxies, so the engine's defaults are in force,
 * and compare names, types and error texts. The sort tests skip YAML and hand small hand-built
 * group maps to proxyGroupsDagSort. The helpers at the top reduce tables, providers and group
 * lists to plain name lists, which can be compared in one step.
 */
#include "engine/config/proxies.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::config {
namespace {

using json = nlohmann::ordered_json;
using Strings = std::vector<std::string>;

// The function returns a value, which rules out ASSERT_TRUE, so a rejected text is recorded as a
// failure and the caller carries on with an empty record. The message is built on failure only, so
// error() is not touched on success.
RawConfig Read(std::string_view yaml) {
  auto c = UnmarshalRawConfig(yaml);
  EXPECT_TRUE(c) << yaml << ": " << c.error().Message();
  return c ? std::move(*c) : RawConfig{};
}

// Success comes back as "ok", so a case that should fail but parses shows up as a plain text
// mismatch.
std::string Error(std::string_view yaml) {
  auto r = parseProxies(Read(yaml));
  return r ? "ok" : r.error().Message();
}

// Keeps the table's own iteration order; the expected lists in the tests are in sorted order.
Strings Keys(const auto& table) {
  Strings out;
  for (const auto& [name, v] : table) out.push_back(name);
  return out;
}

// Keeps the order the provider gives, because the tests on "default" compare order as well as
// content.
Strings MemberNames(const constant::provider::ProxyProviderPtr& p) {
  Strings out;
  for (const auto& proxy : p->Proxies()) out.push_back(proxy->Name());
  return out;
}

// Group maps of "name: [members]" with type select.
std::vector<OptionMap> Groups(std::vector<std::pair<std::string, Strings>> groups) {
  std::vector<OptionMap> out;
  // Each inner pair starts with a text, so the braces make a JSON object. An empty member list
  // still gives an empty array, not null.
  for (auto& [name, members] : groups)
    out.push_back(json{{"name", name}, {"type", "select"}, {"proxies", members}});
  return out;
}

// Reads "name" without a check, which holds because Groups sets it on every map.
Strings Order(const std::vector<OptionMap>& groups) {
  Strings out;
  for (const auto& g : groups) out.push_back(g["name"].get<std::string>());
  return out;
}

// With nothing configured all the built-ins are in the table, yet only DIRECT and REJECT become
// candidates in "default".
TEST(ProxiesTest, EmptyProfileHasTheBuiltinsAndGlobal) {
  auto r = parseProxies(Read(""));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Keys(r->Proxies),
            (Strings{"COMPATIBLE", "DIRECT", "GLOBAL", "PASS", "REJECT", "REJECT-DROP"}));
  EXPECT_EQ(r->Proxies.at("DIRECT")->Type(), constant::AdapterType::Direct);
  EXPECT_EQ(r->Proxies.at("REJECT-DROP")->Type(), constant::AdapterType::RejectDrop);
  EXPECT_EQ(r->Proxies.at("COMPATIBLE")->Type(), constant::AdapterType::Compatible);
  EXPECT_EQ(r->Proxies.at("PASS")->Type(), constant::AdapterType::Pass);
  EXPECT_EQ(r->Proxies.at("GLOBAL")->Type(), constant::AdapterType::Selector);
  ASSERT_EQ(Keys(r->Providers), (Strings{"default"}));
  EXPECT_EQ(MemberNames(r->Providers.at("default")), (Strings{"DIRECT", "REJECT"}));
}

// outer lists inner, so inner must be built first while the candidates still show outer first.
// Writing p2 before p1 likewise tells profile order from name order.
TEST(ProxiesTest, GlobalCandidatesInProfileOrder) {
  auto r = parseProxies(Read(R"(
proxies:
  - {name: p2, type: socks5, server: 127.0.0.1, port: 1080}
  - {name: p1, type: http, server: 127.0.0.1, port: 8080}
  - {name: skip, type: reject}
proxy-groups:
  - {name: outer, type: select, proxies: [inner, p1]}
  - {name: inner, type: select, proxies: [p2, DIRECT]}
)"));
  ASSERT_TRUE(r) << r.error().Message();
  // Groups in the order written, although inner is built first; a "reject"-type proxy is no
  // Pass and stays.
  EXPECT_EQ(MemberNames(r->Providers.at("default")),
            (Strings{"DIRECT", "REJECT", "p2", "p1", "skip", "outer", "inner"}));
  EXPECT_EQ(r->Proxies.at("outer")->Type(), constant::AdapterType::Selector);
  EXPECT_TRUE(r->Proxies.contains("GLOBAL"));
}

// Group g uses one of the two providers and must not see a1 of the other; group all gathers both
// providers and the profile's own proxies.
TEST(ProxiesTest, GroupsSeeProvidersAndSortedNames) {
  auto r = parseProxies(Read(R"(
proxies:
  - {name: zp, type: socks5, server: 127.0.0.1, port: 1}
  - {name: ap, type: socks5, server: 127.0.0.1, port: 2}
proxy-providers:
  pz: {type: inline, payload: [{name: z1, type: socks5, server: 127.0.0.1, port: 3}]}
  pa: {type: inline, payload: [{name: a1, type: socks5, server: 127.0.0.1, port: 4}]}
proxy-groups:
  - {name: g, type: select, use: [pz]}
  - {name: all, type: select, include-all: true}
)"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Providers.contains("pa"));
  EXPECT_TRUE(r->Providers.contains("pz"));
  auto members = [&](const std::string& group) {
    // An outbound that is no group casts to null and gives an empty list, so the comparison fails
    // without a null being followed. A name missing from the table makes at() throw.
    auto g = std::dynamic_pointer_cast<constant::Group>(r->Proxies.at(group)->Adapter());
    Strings out;
    if (g)
      for (const auto& p : g->GetProxies(false)) out.push_back(p->Name());
    return out;
  };
  EXPECT_EQ(members("g"), (Strings{"z1"}));
  // Every configured proxy and every provider's proxies.
  Strings all = members("all");
  // Sorting leaves the order unchecked and compares only which names were gathered; neither the
  // group g nor a built-in is among them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (Strings{"a1", "ap", "z1", "zp"}));
}

// The implicit selector and this group have the same type, so the type check alone cannot tell
// them apart. The third name in "default" does: an empty profile lists only DIRECT and REJECT
// there.
TEST(ProxiesTest, OwnGlobalGroupReplacesTheSelector) {
  auto r = parseProxies(Read(R"(
proxy-groups:
  - {name: GLOBAL, type: select, proxies: [DIRECT]}
)"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Proxies.at("GLOBAL")->Type(), constant::AdapterType::Selector);
  EXPECT_EQ(MemberNames(r->Providers.at("default")), (Strings{"DIRECT", "REJECT", "GLOBAL"}));
}

TEST(ProxiesTest, Errors) {
  // Positions in the messages count from 0, so a bad name in the second group reads "proxy group
  // 1", and the number 7 does not pass as a name. A group that takes the name of a proxy or
  // built-in gets a different text from two groups that share one.
  const std::pair<std::string, std::string> cases[] = {
      {"proxies: [{name: DIRECT, type: socks5, server: 127.0.0.1, port: 1080}]",
       "proxy DIRECT is the duplicate name"},
      {"proxies: [{name: x, type: socks5, server: 127.0.0.1, port: 1080}, "
       "{name: x, type: http, server: 127.0.0.1, port: 80}]",
       "proxy x is the duplicate name"},
      {"proxies: [{name: x, type: socks5, server: 127.0.0.1, port: 1080}]\n"
       "proxy-groups: [{name: x, type: select, proxies: [DIRECT]}]",
       "proxy group x: the duplicate name"},
      {"proxy-groups: [{name: REJECT, type: select, proxies: [DIRECT]}]",
       "proxy group REJECT: the duplicate name"},
      {"proxy-groups: [{type: select, proxies: [DIRECT]}]", "proxy group 0: missing name"},
      {"proxy-groups: [{name: a, type: select, proxies: [DIRECT]}, {name: 7, type: select}]",
       "proxy group 1: missing name"},
      {"proxy-providers: {default: {type: inline, payload: []}}",
       "can not defined a provider called `default`"},
      {"proxies: [{name: x}]", "proxy 0: missing type"},
      {"proxy-groups: [{name: a, type: select, proxies: [DIRECT]}, "
       "{name: a, type: select, proxies: [REJECT]}]",
       "ProxyGroup a: duplicate group name"},
      {"proxy-groups: [{name: a, proxies: [DIRECT]}]", "ProxyGroup a: key 'type' missing"},
      {"proxy-groups: [{name: a, type: select, proxies: [a]}]",
       "loop is detected in ProxyGroup, please check following ProxyGroups: [a]"},
  };
  for (const auto& [yaml, want] : cases) EXPECT_EQ(Error(yaml), want) << yaml;

  // The group and provider parsers' own texts behind our frames.
  std::string group = Error("proxy-groups: [{name: a, type: x, proxies: [DIRECT]}]");
  // Only the frame and one phrase are compared, so the inner parser's remaining words are free to
  // change.
  EXPECT_TRUE(group.starts_with("proxy group[0]: ")) << group;
  EXPECT_NE(group.find("unsupported type: x"), std::string::npos) << group;
  std::string provider = Error("proxy-providers: {p: {type: bogus}}");
  EXPECT_TRUE(provider.starts_with("parse proxy provider p error: ")) << provider;
  std::string member = Error("proxy-groups: [{name: a, type: select, proxies: [nope]}]");
  EXPECT_TRUE(member.starts_with("proxy group[0]: ")) << member;
  EXPECT_NE(member.find("'nope' not found"), std::string::npos) << member;
}

// A needs B and B needs C, which leaves C, B, A as the one valid order, so it can be compared
// whole. DIRECT is not a group in the list and holds nothing back.
TEST(GroupSortTest, DependencyOrder) {
  auto groups = Groups({{"A", {"B"}}, {"B", {"C"}}, {"C", {"DIRECT"}}});
  ASSERT_TRUE(proxyGroupsDagSort(groups));
  EXPECT_EQ(Order(groups), (Strings{"C", "B", "A"}));

  // Members listed twice count twice and are undone twice.
  groups = Groups({{"A", {"B", "B", "C"}}, {"B", {"C"}}, {"C", {}}, {"D", {"A", "C"}}});
  ASSERT_TRUE(proxyGroupsDagSort(groups));
  auto order = Order(groups);
  auto at = [&](const std::string& n) { return std::find(order.begin(), order.end(), n); };
  // Without the count a lost group could go unnoticed, since find would return end(), which
  // compares greater than every real position.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_LT(at("C"), at("B"));
  EXPECT_LT(at("B"), at("A"));
  EXPECT_LT(at("A"), at("D"));
}

TEST(GroupSortTest, LoopReportNamesOnlyTheGroupsOnOrBetweenLoops) {
  struct Case {
    std::vector<std::pair<std::string, Strings>> groups;
    std::string loop;
  };
  const Case cases[] = {
      // C lists A and leaves in the first pass; D, listed only by A, is peeled away.
      {{{"A", {"B", "D"}}, {"B", {"A"}}, {"C", {"A"}}, {"D", {"DIRECT"}}}, "[A B]"},
      // A loop E-F that A lists is reported too.
      {{{"A", {"B", "E"}}, {"B", {"A"}}, {"E", {"F"}}, {"F", {"E"}}}, "[A B E F]"},
  };
  for (const auto& c : cases) {
    // The cases are const and the sort works in place, so each one gets freshly built maps.
    auto groups = Groups(c.groups);
    auto r = proxyGroupsDagSort(groups);
    // Must end the test when a loop is missed, because error() below needs a failed result.
    ASSERT_FALSE(r) << c.loop;
    EXPECT_EQ(r.error().Message(),
              "loop is detected in ProxyGroup, please check following ProxyGroups: " + c.loop);
  }
}

}  // namespace
}  // namespace veyra::config
