/*
 * Checks the decoders on literal JSON texts. The state tests feed several texts to one AppState
 * and look at what each step kept, changed or cleared; the parameter test compares exact error
 * messages. Where a result is dereferenced afterwards an ASSERT comes first, since a failed decode
 * holds no value.
 */
#include "engine/bridge/decode.h"

#include <gtest/gtest.h>

namespace veyra::bridge {
namespace {

TEST(DecodeState, KeysLeftOutKeepTheirValues) {
  AppState s;
  ASSERT_TRUE(DecodeStateOver(s, R"({"bypass-domain":["a.example","b.example"],
      "current-profile-name":"p","vpn-props":{"enable":true,
      "accessControl":{"mode":"accept","acceptList":["x"]}}})"));
  ASSERT_TRUE(DecodeStateOver(s, R"({"only-statistics-proxy":true})"));
  EXPECT_TRUE(s.OnlyStatisticsProxy);
  EXPECT_EQ(s.BypassDomain, (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(s.CurrentProfileName, "p");
  // A nested object decodes over the nested record.
  ASSERT_TRUE(DecodeStateOver(s, R"({"vpn-props":{"ipv6":true,"accessControl":{"enable":true}}})"));
  EXPECT_TRUE(s.VpnProps.Enable);
  EXPECT_TRUE(s.VpnProps.Ipv6);
  ASSERT_TRUE(s.VpnProps.AccessControl);
  // Mode comes from the first text; the nested object just decoded names only enable.
  EXPECT_EQ(s.VpnProps.AccessControl->Mode, "accept");
  EXPECT_TRUE(s.VpnProps.AccessControl->Enable);
  EXPECT_EQ(s.VpnProps.AccessControl->AcceptList, std::vector<std::string>{"x"});
  // Null drops the access record and empties the list, whereas leaving these keys out kept both in
  // the steps above.
  ASSERT_TRUE(DecodeStateOver(s, R"({"vpn-props":{"accessControl":null},"bypass-domain":null})"));
  EXPECT_FALSE(s.VpnProps.AccessControl);
  EXPECT_TRUE(s.BypassDomain.empty());
}

TEST(DecodeState, AnErrorChangesNothing) {
  AppState s;
  ASSERT_TRUE(DecodeStateOver(s, R"({"bypass-domain":["a"],"current-profile-name":"p"})"));
  const AppState before = s;
  // The fifth text fails only after a valid key was read: "q" is taken before the list [1] is
  // refused, so the comparison catches a decoder that writes directly into the state.
  for (const char* bad : {"", "{", "[1]", "\"x\"", R"({"current-profile-name":"q","bypass-domain":[1]})",
                          R"({"only-statistics-proxy":true,"vpn-props":{"ipv6":"yes"}})",
                          R"({"only-statistics-proxy":1})"}) {
    EXPECT_FALSE(DecodeStateOver(s, bad)) << bad;
    EXPECT_EQ(s, before) << bad;
  }
}

TEST(DecodeParams, ErrorTexts) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // The 600 nested brackets must be reported as too deep, not as a non-object, which pins the
  // order of the checks.
  const std::vector<Case> cases = {
      {R"({"group-name":"G","proxy-name":"P"})", ""},
      {R"({})", ""},
      {"{", "json: the data is not a JSON text"},
      {"[]", "json: the data is not an object"},
      {R"({"group-name":1})", "json: \"group-name\" is not a text"},
      {std::string(600, '[') + std::string(600, ']'), "json: the data is nested too deeply"},
  };
  for (const auto& c : cases) {
    auto r = DecodeChangeProxyParams(c.text);
    if (c.error.empty())
      EXPECT_TRUE(r) << c.text;
    else
      EXPECT_EQ(r ? std::string() : r.error().Message(), c.error) << c.text;
  }
  auto p = DecodeChangeProxyParams(R"({"group-name":"G"})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GroupName, "G");
  EXPECT_EQ(p->ProxyName, "");

  // The largest unsigned 64-bit number, beyond what Timeout can hold, comes out capped instead of
  // wrapped to -1.
  auto d = DecodeTestDelayParams(R"({"proxy-name":"x","timeout":18446744073709551615})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Timeout, INT64_MAX);
  auto bad = DecodeTestDelayParams(R"({"timeout":1.5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: \"timeout\" is not an integer");

  auto s = DecodeSideLoadParams(R"({"providerName":"p","data":"proxies: []"})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ProviderName, "p");
  EXPECT_EQ(s->Data, "proxies: []");
  auto g = DecodeGeoDataParams(R"({"geo-type":"MMDB","geo-name":"/etc/x"})");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GeoType, "MMDB");
  EXPECT_EQ(g->GeoName, "/etc/x");
  EXPECT_FALSE(DecodeGeoDataParams(R"({"geo-name":false})"));
}

}  // namespace
}  // namespace veyra::bridge
