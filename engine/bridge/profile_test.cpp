/*
 * Checks how a profile is read, merged with the app's settings and decoded, without applying a
 * configuration. The merge tests build both sides from literal texts and call the functions
 * directly. The file tests write real profiles into a temporary home folder, since the reader
 * finds them through the process-wide home directory.
 */
#include "engine/bridge/profile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/constant/path.h"

namespace veyra::bridge {
namespace {

using Strings = std::vector<std::string>;

// A refused text fails the test but still returns an empty record, so the caller goes on instead
// of dereferencing an error.
config::RawConfig Yaml(const std::string& text) {
  auto r = config::UnmarshalRawConfig(text);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : config::RawConfig{};
}

config::RawConfig App(const std::string& json) {
  auto r = config::UnmarshalRawConfigJSON(json);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : config::RawConfig{};
}

// The profile fills the keys that the merge must replace or clear, so a field missed by
// overwriteConfig shows up with the profile's value. StoreFakeIP and RedirPort check the opposite:
// they must survive.
TEST(Overwrite, ControllerSettingsComeOnlyFromTheApp) {
  auto p = Yaml(
      "external-controller: 0.0.0.0:9090\nexternal-controller-tls: 0.0.0.0:9443\n"
      "external-controller-unix: /tmp/c.sock\nexternal-controller-pipe: p\nsecret: s\n"
      "external-ui: ui\nexternal-ui-url: http://x/\ninterface-name: eth0\nport: 7\n"
      "socks-port: 8\nprofile: {store-selected: true, store-fake-ip: true}\n"
      "mode: direct\nlog-level: error\nmixed-port: 1\nredir-port: 9\n");
  auto m = overwriteConfig(p, App(R"({"mixed-port": 7890, "external-controller": "127.0.0.1:9"})"),
                           {});
  EXPECT_EQ(m.ExternalController, "127.0.0.1:9");
  EXPECT_EQ(m.ExternalControllerTLS, "");
  EXPECT_EQ(m.ExternalControllerUnix, "");
  EXPECT_EQ(m.ExternalControllerPipe, "");
  EXPECT_EQ(m.Secret, "");
  EXPECT_EQ(m.ExternalUI, "");
  EXPECT_EQ(m.ExternalUIURL, "");
  EXPECT_EQ(m.Interface, "");
  EXPECT_EQ(m.Port, 0);
  EXPECT_EQ(m.SocksPort, 0);
  EXPECT_FALSE(m.Profile.StoreSelected);
  EXPECT_TRUE(m.Profile.StoreFakeIP);
  EXPECT_EQ(m.MixedPort, 7890);
  EXPECT_EQ(m.RedirPort, 9);  // not the app's
  // Keys the app leaves out are zero: mode global, level debug.
  EXPECT_EQ(m.Mode, tunnel::TunnelMode::Global);
  EXPECT_EQ(m.LogLevel, log::LogLevel::Debug);
}

// Covers the merge rules that depend on the shape of a value or on OverrideDns. The same two
// inputs are merged twice, first without the override and then with it.
TEST(Overwrite, HostsDnsGroupsAndRules) {
  auto p = Yaml(
      "hosts: {keep.example: 10.0.0.9}\n"
      "dns: {enable: false, nameserver: [10.0.0.53]}\n"
      "proxy-groups: [{name: G, type: select, proxies: [DIRECT], url: http://g/}]\n"
      "rules: [\"DOMAIN,a.example,DIRECT\", \"MATCH , Proxy\"]\n");
  auto a = App(R"({"hosts": {"two.example": "10.0.0.1,10.0.0.2", "one.example": "10.0.0.3",
                             "list.example": ["10.0.0.4"]},
                   "dns": {"enable": false, "nameserver": ["10.0.0.1"],
                           "nameserver-policy": {"b": "1.1.1.1,2.2.2.2", "a": "3.3.3.3"}}})");
  auto m = overwriteConfig(p, a, {});
  EXPECT_EQ(m.Hosts["two.example"], Json::parse(R"(["10.0.0.1","10.0.0.2"])"));
  EXPECT_EQ(m.Hosts["one.example"], Json("10.0.0.3"));
  EXPECT_EQ(m.Hosts.count("list.example"), 0u);
  EXPECT_EQ(m.Hosts["keep.example"], Json("10.0.0.9"));
  // Both sides say enable: false; without the override the merge turns DNS on and keeps the
  // profile's server.
  EXPECT_TRUE(m.DNS.Enable);
  EXPECT_EQ(m.DNS.NameServer, Strings{"10.0.0.53"});
  EXPECT_EQ(m.ProxyGroup[0]["url"], Json(""));
  // Four IP-information rules and the profile's own two: 4 + 2 = 6.
  ASSERT_EQ(m.Rule.size(), 6u);
  EXPECT_EQ(m.Rule[0], "DOMAIN," + kIPInfoHosts[0] + ",Proxy");
  EXPECT_EQ(m.Rule[5], "MATCH , Proxy");

  ConfigExtendedParams over;
  over.OverrideDns = true;
  auto d = overwriteConfig(p, a, over);
  EXPECT_FALSE(d.DNS.Enable);
  EXPECT_EQ(d.DNS.NameServer, Strings{"10.0.0.1"});
  // Compared as text because the order counts: "b" was given before "a" and must stay first. Only
  // the value with a comma becomes a list.
  EXPECT_EQ(d.DNS.NameServerPolicy.dump(), R"({"b":["1.1.1.1","2.2.2.2"],"a":"3.3.3.3"})");
}

// The first three inputs have no two-part MATCH line and come back unchanged. The fourth shows
// that the keyword is matched without regard to case.
TEST(Overwrite, RuleOverrideCases) {
  EXPECT_EQ(overrideRules({"DOMAIN,a,DIRECT"}), Strings{"DOMAIN,a,DIRECT"});
  EXPECT_EQ(overrideRules({}), Strings{});
  EXPECT_EQ(overrideRules({"MATCH,x,y"}), Strings{"MATCH,x,y"});
  auto only = overrideRules({"match,Proxy"});
  ASSERT_EQ(only.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(only[i], "DOMAIN," + kIPInfoHosts[i] + ",Proxy");
  // All five parse with a group named Proxy.
  auto raw = Yaml("proxy-groups: [{name: Proxy, type: select, proxies: [DIRECT]}]\n");
  raw.Rule = only;
  auto parsed = config::ParseRawConfig(raw);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ((*parsed)->Rules.size(), 5u);
}

// Pins the edges: a text without a comma stays a text rather than a list of one, the space after a
// comma is kept, and a trailing comma yields an empty second part.
TEST(Overwrite, SplitByComma) {
  EXPECT_EQ(splitByComma("a"), Json("a"));
  EXPECT_EQ(splitByComma(""), Json(""));
  EXPECT_EQ(splitByComma("a, b"), Json::parse(R"(["a"," b"])"));
  EXPECT_EQ(splitByComma("a,"), Json::parse(R"(["a",""])"));
}

// Gives each test a fresh home folder, removed afterwards. The process id in its name keeps test
// processes that run at the same time apart.
class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() /
            ("veyra-bridge-" + std::to_string(getpid()));
    std::filesystem::create_directories(home_ / "profiles");
    constant::SetHomeDir(home_.string());
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  void Profile(const std::string& id, const std::string& text) {
    std::ofstream(home_ / "profiles" / (id + ".yaml")) << text;
  }
  std::filesystem::path home_;
};

// Even an absolute path lands below the home's providers folder, as it is joined like a relative
// one. The inline provider has no path and must not gain one.
TEST_F(Home, ProviderPathsMoveBelowTheProfileFolder) {
  Profile("42",
          "rule-providers:\n"
          "  a: {type: file, behavior: domain, path: ./rules/a.yaml}\n"
          "  b: {type: file, behavior: domain, path: ../x.yaml}\n"
          "  c: {type: file, behavior: domain, path: /abs.yaml}\n"
          "  d: {type: inline, behavior: domain, payload: [a.example]}\n"
          "proxy-providers:\n  p: {type: file, path: p.yaml}\n");
  auto r = getRawConfigWithId("42");
  EXPECT_FALSE(r.ReadError);
  const std::string h = home_.string();
  EXPECT_EQ(r.Raw.RuleProvider["a"]["path"], Json(h + "/providers/42/rules/a.yaml"));
  EXPECT_EQ(r.Raw.RuleProvider["b"]["path"], Json(h + "/providers/x.yaml"));
  EXPECT_EQ(r.Raw.RuleProvider["c"]["path"], Json(h + "/providers/42/abs.yaml"));
  EXPECT_FALSE(r.Raw.RuleProvider["d"].contains("path"));
  EXPECT_EQ(r.Raw.ProxyProvider["p"]["path"], Json(h + "/providers/42/p.yaml"));
}

TEST_F(Home, UnreadableProfilesGiveTheDefaults) {
  auto missing = getRawConfigWithId("none");
  EXPECT_FALSE(missing.ReadError);
  EXPECT_EQ(missing.Raw, config::DefaultRawConfig());
  Profile("bad", "a: [");
  auto bad = getRawConfigWithId("bad");
  ASSERT_TRUE(bad.ReadError);
  EXPECT_EQ(bad.Raw, config::DefaultRawConfig());
  EXPECT_EQ(bad.ReadError->Message(), config::UnmarshalRawConfig("a: [").error().Message());
  // An id that would leave the profiles folder reads nothing.
  std::ofstream(home_ / "outside.yaml") << "mode: direct\n";
  // outside.yaml exists, so the defaults come from the refused id and not from a missing file.
  EXPECT_EQ(getRawConfigWithId("../outside").Raw, config::DefaultRawConfig());
}

// An empty test URL must stay distinct from an absent one, since only a present value replaces the
// default. Each bad text breaks a single layer: the JSON itself, the outer kind, or one key's
// kind.
TEST(Params, DecodeErrorsAndShapes) {
  auto ok = DecodeGenerateConfigParams(
      R"({"profile-id":"7","config":{"mixed-port":1},"params":{"is-patch":true,
          "selected-map":{"G":"A"},"test-url":"","override-dns":true}})");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ProfileID, "7");
  EXPECT_EQ(ok->Config.MixedPort, 1);
  EXPECT_TRUE(ok->Params.IsPatch);
  EXPECT_EQ(ok->Params.SelectedMap.at("G"), "A");
  EXPECT_EQ(ok->Params.TestURL, std::optional<std::string>(""));
  auto nulls = DecodeGenerateConfigParams(R"({"params":{"test-url":null,"selected-map":null}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->Params.TestURL);
  for (std::string_view bad : {"", "[", "1", R"({"profile-id":1})", R"({"config":[]})",
                               R"({"params":{"is-patch":"yes"}})",
                               R"({"params":{"selected-map":{"G":1}}})"})
    EXPECT_FALSE(DecodeGenerateConfigParams(bad)) << bad;
}

}  // namespace
}  // namespace veyra::bridge
