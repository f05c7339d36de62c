/*
 * Drives the bridge records through their own fromJson, toJson, equality and hash, and compares
 * dumped text where key order matters. Structured data crosses the bridge as a text that itself
 * holds JSON, so the push and changeProxy cases encode or parse twice. The settings case goes
 * through buildCoreState instead, on a Config it changes step by step.
 */
#include "app/model/bridge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

Profile ProfileWith(std::string id, std::optional<std::string> label = std::nullopt) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  return p;
}

TEST(ActionResult, ReadsEngineLinesInAnyKeyOrder) {
  // A push as the engine writes it: id first, the message encoded a second time as a text.
  const std::string push =
      R"({"id":"","method":"message","data":"{\"type\":\"delay\",\"data\":{\"url\":\"u\",\"name\":\"p\",\"value\":-1}}"})";
  auto r = ActionResult::fromJson(Json::parse(push));
  ASSERT_TRUE(r) << r.error().Message();
  // An id that is present but empty reads as "", while the reply below, which has no id key, reads
  // as none.
  EXPECT_EQ(r->method, ActionMethod::message);
  EXPECT_EQ(r->id, "");
  ASSERT_TRUE(r->data.Get().is_string());
  auto msg = AppMessage::fromJson(Json::parse(r->data.Get().get<std::string>()));
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->type, AppMessageType::delay);
  EXPECT_EQ(Delay::fromJson(msg->data.Get())->value, -1);

  // The keys come in the reverse of the written order; the dump pins method, data, id, with the
  // missing id written as null.
  auto reply = ActionResult::fromJson(Json::parse(R"({"data":true,"method":"getIsInit"})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->id, std::nullopt);
  EXPECT_EQ(reply->data.Get(), true);
  EXPECT_EQ(reply->toJson().dump(), R"({"method":"getIsInit","data":true,"id":null})");

  // An unknown method is an error and does not fall back to the member's default, message; leaving
  // the key out fails as well.
  auto unknown = ActionResult::fromJson(Json::parse(R"({"id":"x","method":"reboot","data":""})"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().As<EnumDecodeError>(), nullptr);
  EXPECT_FALSE(ActionResult::fromJson(Json::parse(R"({"id":"x","data":""})")));
}

TEST(Action, WritesItsOwnOrderAndComparesDataDeeply) {
  ChangeProxyParams change{"GLOBAL", "HK 01"};
  Action a{ActionMethod::changeProxy, Json(change.toJson().dump()), Json(""), "changeProxy#1abc"};
  EXPECT_EQ(
      a.toJson().dump(),
      R"({"method":"changeProxy","data":"{\"group-name\":\"GLOBAL\",\"proxy-name\":\"HK 01\"}","default-value":"","id":"changeProxy#1abc"})");
  // x and y differ in object key order and in 1 against 1.0. Both must compare equal, and the hash
  // has to follow the same rule.
  Action x{ActionMethod::setState, Json::parse(R"({"a":1,"b":[1,{"c":2,"d":3}]})"), {}, "i"};
  Action y{ActionMethod::setState, Json::parse(R"({"b":[1,{"d":3,"c":2}],"a":1.0})"), {}, "i"};
  EXPECT_EQ(x, y);
  EXPECT_EQ(x.Hash(), y.Hash());
  // Only object keys may move: swapping the two array elements makes a different value.
  Action z{ActionMethod::setState, Json::parse(R"({"b":[{"d":3,"c":2},1],"a":1})"), {}, "i"};
  EXPECT_NE(x, z);
}

TEST(UpdateConfigParams, WritesNestedRecordsUnderEngineKeys) {
  UpdateConfigParams p{"", defaultVorneConfig(), {}};
  Json j = p.toJson();
  EXPECT_EQ(j["profile-id"], "");
  // Empty members are written out, the map as {}, and are not dropped.
  EXPECT_EQ(j["params"].dump(),
            R"({"is-patch":false,"selected-map":{},"override-dns":false,"test-url":""})");
  EXPECT_EQ(j["config"]["mixed-port"], 7890);
}

TEST(CoreState, BuiltFromSettings) {
  Config c = defaultConfig();
  EXPECT_EQ(buildCoreState(c).currentProfileName, "");
  // The first profile has no label, so its id "1700" becomes the name; the second yields "Work".
  c.profiles = {ProfileWith("1700"), ProfileWith("1800", "Work")};
  c.currentProfileId = "1700";
  EXPECT_EQ(buildCoreState(c).currentProfileName, "1700");
  c.currentProfileId = "1800";
  c.appSetting.onlyStatisticsProxy = false;
  CoreState s = buildCoreState(c);
  EXPECT_EQ(s.currentProfileName, "Work");
  EXPECT_FALSE(s.onlyStatisticsProxy);
  EXPECT_EQ(s.bypassDomain, defaultBypassDomain());
  Json j = s.toJson();
  // The outer record has dashed keys, while the nested one keeps accessControl in camel case.
  EXPECT_EQ(j.begin().key(), "vpn-props");
  EXPECT_EQ(j["vpn-props"]["accessControl"]["sort"], "none");
}

TEST(AndroidVpnOptions, OptionalAndRequiredKeys) {
  // accessControl and routeAddress are left out: the first reads as none and is written as null,
  // the second reads as an empty list.
  Json j = Json::parse(R"({"enable": true, "port": 7890, "allowBypass": true, "systemProxy": false,
      "bypassDomain": [], "ipv4Address": "172.19.0.1/30", "ipv6Address": "", "dnsServerAddress": "x"})");
  auto o = AndroidVpnOptions::fromJson(j);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_TRUE(o->routeAddress.empty());
  EXPECT_EQ(o->accessControl, std::nullopt);
  EXPECT_TRUE(o->toJson()["accessControl"].is_null());
  j.erase("ipv4Address");
  auto missing = AndroidVpnOptions::fromJson(j);
  ASSERT_FALSE(missing);
  // A missing required text is a JsonTypeError, not the EnumDecodeError that enum fields report.
  EXPECT_NE(missing.error().As<JsonTypeError>(), nullptr);
}

TEST(InProcessRecords, Read) {
  // Here data is an object and not an encoded text, so Fd reads it without a second parse.
  auto inv = InvokeMessage::fromJson(
      Json::parse(R"({"type": "protect", "data": {"id": "1", "value": 9}})"));
  ASSERT_TRUE(inv);
  EXPECT_EQ(Fd::fromJson(inv->data.Get())->value, 9);
  // Wire texts match by exact case, so "Protect" is refused.
  EXPECT_FALSE(InvokeMessage::fromJson(Json::parse(R"({"type": "Protect"})")));
  EXPECT_EQ((ProcessMapItem{"1", ""}.toJson().dump()), R"({"id":"1","value":""})");
}

}  // namespace
}  // namespace veyra::app::model
