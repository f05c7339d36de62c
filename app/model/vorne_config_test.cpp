/*
 * Checks the engine configuration record from JSON text to record and back. Cases parse small
 * objects and compare with the shared default record, so each shows just the keys it is about.
 * They cover what fails a read and what falls back, the fixed key order of the writer, equality
 * that ignores map order, and copies that leave their source alone. Changing a default, a key or
 * the row order of the field table has to be matched here.
 */
#include "app/model/vorne_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

// Json::parse throws on malformed text, so the Result reports only errors in the meaning of
// well-formed JSON.
Result<VorneConfig> Read(std::string_view text) { return VorneConfig::fromJson(Json::parse(text)); }

TEST(VorneConfig, EmptyObjectIsTheDefaultRecord) {
  auto c = Read("{}");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, defaultVorneConfig());
  // Equal records must hash equally, so the hash is checked beside the equality.
  EXPECT_EQ(c->Hash(), defaultVorneConfig().Hash());
  EXPECT_EQ(c->mixedPort, 7890);
  EXPECT_EQ(c->keepAliveInterval, 30);
  EXPECT_EQ(c->geodataLoader, GeodataLoader::memconservative);
  EXPECT_EQ(c->tun.device, "Quillan");
  EXPECT_EQ(c->dns.enhancedMode, DnsMode::fakeIp);
  // Both lists begin with kDefaultDohServer.
  EXPECT_EQ(c->dns.proxyServerNameserver.front(), c->dns.nameserver.front());
  // Null reads like a missing key: the default, not none.
  EXPECT_EQ(Read(R"({"mixed-port": null, "tun": null})").value(), defaultVorneConfig());
}

// An unsupported enum text is reported with the accepted values in order; a wrong type is reported
// with its key. For nested data that is the inner key, so a group without a name is reported as
// "name", not "proxy-groups". The leading ", " in the controller's list comes from the empty text,
// which is the closed state.
TEST(VorneConfig, ReadFailuresCarryTheDocumentedTexts) {
  struct Case {
    const char* json;
    const char* message;  // empty: only that it fails
  } cases[] = {
      {R"({"mode": "Global"})",
       "`Global` is not one of the supported values: rule, global, direct"},
      {R"({"log-level": "verbose"})",
       "`verbose` is not one of the supported values: debug, info, warning, error, silent"},
      {R"({"external-controller": "127.0.0.1:9091"})",
       "`127.0.0.1:9091` is not one of the supported values: , 127.0.0.1:9090"},
      {R"({"proxy-groups": [{"name": "g", "type": "URLTest"}]})",
       "`URLTest` is not one of the supported values: select, url-test, fallback, load-balance, "
       "relay"},
      {R"({"tun": "on"})", "\"tun\": expected an object, found a text"},
      {R"({"mixed-port": "7890"})", "\"mixed-port\": expected an integer, found a text"},
      {R"({"rule": ["MATCH,DIRECT", 1]})", "\"rule\": expected a text, found a number"},
      {R"({"hosts": {"a": 1}})", "\"hosts\": expected a text, found a number"},
      {R"({"proxy-groups": [{"type": "select"}]})", "\"name\": expected a text, found null"},
  };
  for (const auto& c : cases) {
    auto r = Read(c.json);
    // ASSERT stops here because calling error() on a successful result would not be valid.
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().Message(), c.message) << c.json;
  }
}

TEST(VorneConfig, LenientSectionsFallBackAsAWhole) {
  auto c = Read(R"({"tun": {"enable": "yes", "device": "utun9"},
                    "dns": {"fallback-filter": {"geoip": 1}, "listen": "1.2.3.4:53"},
                    "geox-url": {"mmdb": "http://x/m"},
                    "mixed-port": 1080})");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->tun, defaultTun());  // the good "device" is discarded with the bad "enable"
  EXPECT_EQ(c->tun.device, "Quillan");
  // The good "listen" is lost because of the bad value two levels down, in fallback-filter.
  EXPECT_EQ(c->dns, defaultDns());
  // A section that reads well keeps its value, and its missing keys take their defaults one by
  // one.
  EXPECT_EQ(c->geoXUrl.mmdb, "http://x/m");
  EXPECT_EQ(c->geoXUrl.asn, defaultGeoXUrl().asn);
  EXPECT_EQ(c->mixedPort, 1080);
}

TEST(VorneConfig, FindProcessModeFallsBackAndControllerRoundTrips) {
  // Unlike mode or log-level, an unknown text here does not fail the read, since the field's table
  // row carries a fallback.
  EXPECT_EQ(Read(R"({"find-process-mode": "strict"})")->findProcessMode, FindProcessMode::off);
  EXPECT_EQ(Read(R"({"find-process-mode": "always"})")->findProcessMode, FindProcessMode::always);
  auto open = Read(R"({"external-controller": "127.0.0.1:9090"})");
  ASSERT_TRUE(open);
  EXPECT_EQ(open->externalController, ExternalControllerStatus::open);
  // The open state is written as the full address, the same text it was read from.
  EXPECT_EQ(open->toJson()["external-controller"], "127.0.0.1:9090");
}

// Integer fields accept real numbers and drop the fraction: 30.9 gives 30, and -7.9 gives -7
// rather than -8. A real beyond 64 bits ends at the limit instead of failing.
TEST(VorneConfig, IntegersAreCutTowardZero) {
  EXPECT_EQ(Read(R"({"mixed-port": 30.0})")->mixedPort, 30);
  EXPECT_EQ(Read(R"({"mixed-port": 30.9})")->mixedPort, 30);
  EXPECT_EQ(Read(R"({"mixed-port": -7.9})")->mixedPort, -7);
  EXPECT_EQ(Read(R"({"mixed-port": 1e300})")->mixedPort, INT64_MAX);
}

TEST(VorneConfig, WriterWritesEveryKeyInOrder) {
  Json j = defaultVorneConfig().toJson();
  std::vector<std::string> keys;
  // Json is the ordered kind, so iteration gives the keys as they were written; a sorting JSON
  // type would hide a wrong order.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mixed-port", "mode", "allow-lan", "log-level", "ipv6",
                                            "find-process-mode", "keep-alive-interval",
                                            "unified-delay", "tcp-concurrent", "tun", "dns",
                                            "geox-url", "geodata-loader", "proxy-groups", "rule",
                                            "global-ua", "external-controller", "hosts"}));
  // An absent optional is written as null and not left out, so the set of keys is the same for
  // every record.
  EXPECT_TRUE(j["global-ua"].is_null());
  EXPECT_EQ(j["external-controller"], "");
  EXPECT_EQ(j["proxy-groups"], Json::array());
  EXPECT_EQ(j["rule"], Json::array());
  EXPECT_EQ(j["hosts"], Json::object());
  EXPECT_EQ(j["mode"], "rule");
  EXPECT_EQ(j["dns"]["enhanced-mode"], "fake-ip");
  EXPECT_EQ(j["dns"]["fallback-filter"]["geoip-code"], "CN");
  EXPECT_EQ(j["tun"]["dns-hijack"], Json::array({"any:53"}));
  // Closes the circle: the null global-ua and the empty controller text must read back as the
  // defaults.
  EXPECT_EQ(VorneConfig::fromJson(j).value(), defaultVorneConfig());
}

// Two records that differ in map order are equal and hash alike, yet each writes its entries in
// the order it was read. Equality therefore does not promise identical JSON text.
TEST(VorneConfig, MapOrderIsKeptButIgnoredByEquality) {
  auto a = Read(
      R"({"hosts": {"a": "1", "b": "2"}, "dns": {"nameserver-policy": {"x": "1", "y": "2"}}})");
  auto b = Read(
      R"({"hosts": {"b": "2", "a": "1"}, "dns": {"nameserver-policy": {"y": "2", "x": "1"}}})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->Hash(), b->Hash());
  EXPECT_EQ(a->toJson()["hosts"].dump(), R"({"a":"1","b":"2"})");
  EXPECT_EQ(b->toJson()["dns"]["nameserver-policy"].dump(), R"({"y":"2","x":"1"})");
  // Lists are ordered.
  auto r1 = Read(R"({"rule": ["a", "b"]})"), r2 = Read(R"({"rule": ["b", "a"]})");
  EXPECT_NE(*r1, *r2);
}

// copyWith hands a copy to the function and returns it. An optional can thus be cleared with
// reset(), which differs from leaving it untouched.
TEST(VorneConfig, CopiesChangeChosenFieldsOnly) {
  VorneConfig base = copyWith(defaultVorneConfig(), [](VorneConfig& c) { c.globalUa = "ua/1"; });
  EXPECT_EQ(copyWith(base, [](VorneConfig&) {}), base);
  VorneConfig cleared = copyWith(base, [](VorneConfig& c) { c.globalUa.reset(); });
  EXPECT_EQ(cleared, defaultVorneConfig());
  EXPECT_NE(cleared.ToString().find("globalUa: null"), std::string::npos);
  EXPECT_TRUE(cleared.toJson()["global-ua"].is_null());
  // Nested copy: the TUN switch negates enable and keeps the rest.
  VorneConfig tunOn = copyWith(base, [](VorneConfig& c) { c.tun.enable = !c.tun.enable; });
  EXPECT_TRUE(tunOn.tun.enable);
  EXPECT_EQ(tunOn.tun.device, "Quillan");
  // The shared default must not change through a copy, as every later caller gets the same
  // instance.
  EXPECT_FALSE(defaultVorneConfig().tun.enable);
}

TEST(VorneConfig, TextFormNamesRecordAndFields) {
  std::string text = defaultTun().ToString();
  // Texts appear without quotes, enum values with their type name, and an empty list as [].
  EXPECT_EQ(text,
            "Tun(enable: false, device: Quillan, stack: TunStack.gvisor, dnsHijack: [any:53], "
            "routeAddress: [])");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the long text open.
  EXPECT_EQ(
      defaultVorneConfig().ToString().rfind("VorneConfig(mixedPort: 7890, mode: Mode.rule", 0), 0u);
}

}  // namespace
}  // namespace veyra::app::model
