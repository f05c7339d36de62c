/*
 * Checks the bypass table against an independent calculation, then the parameters built from
 * several configurations. Parse and Format convert between CIDR text and 128-bit numbers, which
 * hold both address families, and Complement uses them to work out the blocks outside a set of
 * excluded ones. The later tests look at both the built record and its JSON, because the two
 * differ in whether they carry the secret.
 */
#include "app/controller/config_builder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

namespace veyra::app::controller {
namespace {

using u128 = unsigned __int128;

u128 Parse(const std::string& cidr, int& prefix, int& bits) {
  auto slash = cidr.find('/');
  std::string host = cidr.substr(0, slash);
  prefix = std::stoi(cidr.substr(slash + 1));
  unsigned char raw[16] = {};
  u128 v = 0;
  if (host.find(':') == std::string::npos) {
    bits = 32;
    EXPECT_EQ(inet_pton(AF_INET, host.c_str(), raw), 1) << cidr;
    for (int i = 0; i < 4; ++i) v = (v << 8) | raw[i];
  } else {
    bits = 128;
    EXPECT_EQ(inet_pton(AF_INET6, host.c_str(), raw), 1) << cidr;
    for (int i = 0; i < 16; ++i) v = (v << 8) | raw[i];
  }
  return v;
}

std::string Format(u128 v, int prefix, int bits) {
  unsigned char raw[16];
  char text[INET6_ADDRSTRLEN];
  int n = bits / 8;
  for (int i = n - 1; i >= 0; --i, v >>= 8) raw[i] = static_cast<unsigned char>(v);
  inet_ntop(bits == 32 ? AF_INET : AF_INET6, raw, text, sizeof text);
  return std::string(text) + "/" + std::to_string(prefix);
}

// The smallest ascending set of CIDR blocks covering the space of `bits` outside `excluded`.
std::vector<std::string> Complement(int bits, std::vector<std::string> excluded) {
  std::vector<std::pair<u128, u128>> ranges;  // [first, last]
  for (const auto& e : excluded) {
    int p, b;
    u128 first = Parse(e, p, b);
    u128 size = p == b ? 1 : (u128(1) << (b - p));
    ranges.emplace_back(first, first + size - 1);
  }
  // The walk below moves a cursor upwards only, so it needs the ranges ascending and without
  // overlaps.
  std::sort(ranges.begin(), ranges.end());
  // Shifting a 128-bit value by 128 is undefined, so the IPv6 maximum is made by inverting zero.
  const u128 top = bits == 128 ? ~u128(0) : (u128(1) << bits) - 1;
  std::vector<std::string> out;
  auto cover = [&](u128 lo, u128 hi) {  // inclusive
    while (lo <= hi) {
      int size = 0;  // log2 of the block
      // A block may double only while `lo` is a multiple of the doubled size and the doubled block
      // stays within `hi`. The limit of 128 keeps the shifts defined, so the largest IPv6 block is
      // a /1.
      while (size < bits && size + 1 < 128 && (lo & ((u128(1) << (size + 1)) - 1)) == 0 &&
             lo + ((u128(1) << (size + 1)) - 1) <= hi && lo + ((u128(1) << (size + 1)) - 1) >= lo)
        ++size;
      out.push_back(Format(lo, bits - size, bits));
      u128 next = lo + (u128(1) << size);
      // Happens only when an IPv6 block ends at the last address; going on from zero would start
      // the cover again. For IPv4 the next value is simply above `hi`, which ends the loop.
      if (next == 0) break;  // wrapped past the top
      lo = next;
    }
  };
  u128 cursor = 0;
  bool done = false;
  for (auto [first, last] : ranges) {
    if (first > cursor) cover(cursor, first - 1);
    // A range that reaches the top, such as ff00::/8, leaves nothing after it, and `last + 1`
    // would wrap to zero in IPv6.
    if (last == top) { done = true; break; }
    cursor = last + 1;
  }
  if (!done) cover(cursor, top);
  return out;
}

TEST(ConfigBuilder, TheBypassTableIsTheComplementOfThePrivateRanges) {
  auto expected = Complement(32, {"0.0.0.0/8", "10.0.0.0/8", "127.0.0.0/8", "169.254.0.0/16",
                                  "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",
                                  "255.255.255.255/32"});
  auto v6 = Complement(128, {"fc00::/7", "fe80::/10", "ff00::/8"});
  EXPECT_EQ(expected.size(), 74u);
  EXPECT_EQ(v6.size(), 8u);
  expected.insert(expected.end(), v6.begin(), v6.end());
  std::vector<std::string> table(kBypassPrivateRouteAddresses.begin(),
                                 kBypassPrivateRouteAddresses.end());
  // Compares order as well as content, so a table entry that is moved, split or merged fails here.
  EXPECT_EQ(table, expected);
  EXPECT_EQ(table.front(), "1.0.0.0/8");
  EXPECT_EQ(table[1], "2.0.0.0/7");
  EXPECT_EQ(table[2], "4.0.0.0/6");
  EXPECT_EQ(table.back(), "fec0::/10");
  EXPECT_EQ(std::count(table.begin(), table.end(), "100.64.0.0/10"), 0);  // inside 96.0.0.0/4
}

TEST(ConfigBuilder, NoCurrentProfileSendsAnEmptyIdAndSelection) {
  model::Config config = model::defaultConfig();
  auto json = buildUpdateConfigParams(config, "2.0.1").toJson();
  EXPECT_EQ(json["profile-id"], "");
  EXPECT_EQ(json["params"]["selected-map"], nlohmann::ordered_json::object());
  EXPECT_EQ(json["params"]["is-patch"], false);
  EXPECT_EQ(json["config"]["global-ua"], "BgVorne/v2.0.1 vorne-nimb Platform/macos");
  // The default configuration uses the bypass route mode, so the table replaces the stored list.
  EXPECT_EQ(json["config"]["tun"]["route-address"].size(), 82u);
  EXPECT_EQ(json["config"]["tun"]["enable"], false);  // disabled TUN still carries the list
}

TEST(ConfigBuilder, CurrentProfileRouteModeAndStoredUserAgentAreSentAsStored) {
  model::Config config = model::copyWith(model::defaultConfig(), [](model::Config& c) {
    model::Profile p = model::newProfile("http://x/");
    p.id = "7";
    p.selectedMap.Set("Proxy", "hk");
    c.profiles = {p};
    c.currentProfileId = "7";
    c.overrideDns = true;
    // Differs from the table, so the two route modes can be told apart below.
    c.patchVorneConfig.tun.routeAddress = {"10.0.0.0/8"};
    c.patchVorneConfig.globalUa = "x/1";
    c.patchVorneConfig.rule = {"MATCH,DIRECT"};
  });
  auto bypass = buildUpdateConfigParams(config, "2.0.1", true);
  EXPECT_EQ(bypass.profileId, "7");
  EXPECT_EQ(bypass.config.tun.routeAddress.size(), 82u);
  EXPECT_EQ(bypass.config.globalUa, "x/1");
  EXPECT_EQ(bypass.config.rule, config.patchVorneConfig.rule);
  EXPECT_TRUE(bypass.params.isPatch);
  EXPECT_TRUE(bypass.params.overrideDns);
  EXPECT_EQ(bypass.params.testUrl, config.appSetting.testUrl);
  // Asserted because the next line dereferences the pointer.
  ASSERT_NE(bypass.params.selectedMap.Find("Proxy"), nullptr);
  EXPECT_EQ(*bypass.params.selectedMap.Find("Proxy"), "hk");

  config = model::copyWith(config, [](model::Config& c) {
    c.networkProps.routeMode = model::RouteMode::config;
  });
  auto routed = buildUpdateConfigParams(config, "2.0.1");
  EXPECT_EQ(routed.config.tun.routeAddress, std::vector<std::string>{"10.0.0.0/8"});
  // The stored list is still the user's own after a build in each mode.
  EXPECT_EQ(config.patchVorneConfig.tun.routeAddress, std::vector<std::string>{"10.0.0.0/8"});
}

}  // namespace
}  // namespace veyra::app::controller

namespace veyra::app::controller {
namespace {

// Open: the address and the secret, last in "config"; closed: the same text with or without a
// secret at hand, and neither the record's text form nor its equality shows the secret.
TEST(ConfigBuilder, ControllerSecretTravelsOnlyWhileOpen) {
  const std::string secret(64, 'a');
  model::Config closed = model::defaultConfig();
  // The baseline is built with no secret passed, so equal text below shows that passing one
  // changes nothing while the controller is closed.
  const std::string before = model::updateConfigJson(buildUpdateConfigParams(closed, "2.0.1")).dump();
  auto closedWith = buildUpdateConfigParams(closed, "2.0.1", std::nullopt, secret);
  EXPECT_EQ(model::updateConfigJson(closedWith).dump(), before);
  EXPECT_EQ(closedWith.toJson().dump(), before);
  EXPECT_EQ(model::updateConfigJson(closedWith)["config"]["external-controller"], "");

  model::Config open = model::copyWith(closed, [](model::Config& c) {
    c.patchVorneConfig.externalController = model::ExternalControllerStatus::open;
  });
  auto sent = buildUpdateConfigParams(open, "2.0.1", std::nullopt, secret);
  auto json = model::updateConfigJson(sent);
  EXPECT_EQ(json["config"]["external-controller"], "127.0.0.1:9090");
  EXPECT_EQ(json["config"]["secret"], secret);
  // The object keeps insertion order, so back() is the entry written last.
  EXPECT_EQ(json["config"].back(), secret);
  // Even when open, toJson() leaves the secret out; of the two JSON forms only updateConfigJson()
  // carries it.
  EXPECT_FALSE(sent.toJson()["config"].contains("secret"));
  EXPECT_EQ(sent.ToString().find(secret), std::string::npos);
  EXPECT_FALSE(buildUpdateConfigParams(open, "2.0.1").secret.has_value());
}

}  // namespace
}  // namespace veyra::app::controller
