/*
 * Feeds the engine's JSON to the view records and checks what is required, what may be absent and
 * what is written back. The samples carry keys the records do not list, such as udp, history and
 * rule, to show that readers pass over them. Most cases vary one key of a good sample, so a
 * failure points at that key.
 */
#include "app/model/engine_views.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

TEST(Group, ReadsTheEngineForm) {
  auto g = Group::fromJson(Json::parse(
      R"({"name": "GLOBAL", "type": "Selector", "now": "a", "udp": true,
          "all": [{"name": "a", "type": "Shadowsocks", "history": []}, {"name": "b", "type": "Direct"}]})"));
  ASSERT_TRUE(g) << g.error().Message();
  ASSERT_EQ(g->all.size(), 2u);
  EXPECT_EQ(g->all[1].type, "Direct");
  EXPECT_EQ(g->icon, "");
  // Name and type are enough for a group; members then default to an empty list.
  auto bare = Group::fromJson(Json::parse(R"({"name": "x", "type": "Relay"})"));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->all.empty());

  auto missing = Group::fromJson(Json::parse(R"({"name": "x"})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "A value must be provided. Supported values: Selector, URLTest, Fallback, "
            "LoadBalance, Relay");
  // "select" is only close to "Selector"; the match is exact, so it fails.
  auto wrong = Group::fromJson(Json::parse(R"({"name": "x", "type": "select"})"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().As<EnumDecodeError>(), nullptr);
  // One malformed member fails the whole group and is not skipped.
  EXPECT_FALSE(Group::fromJson(Json::parse(R"({"name": "x", "type": "Relay", "all": ["a"]})")));
}

TEST(Log, EveryRecordIsDistinct) {
  Json j = Json::parse(R"({"LogLevel": "warning", "Payload": "hi"})");
  // Both come from the same JSON, so comparing by content would make them equal; only the serials
  // tell them apart.
  auto a = Log::fromJson(j), b = Log::fromJson(j);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  Log copy = *a;
  EXPECT_EQ(copy, *a);
  EXPECT_EQ(a->logLevel, LogLevel::warning);
  EXPECT_EQ(a->toJson().dump(), R"({"LogLevel":"warning","Payload":"hi"})");
  // rfind from position 0 can match only at the start, which tests the prefix without fixing the
  // time that follows it.
  EXPECT_EQ(a->ToString().rfind("Log{logLevel: LogLevel.warning, payload: hi, dateTime: ", 0), 0u);
  EXPECT_EQ(a->ToString().back(), '}');
  auto bad = Log::fromJson(Json::parse(R"({"LogLevel": "trace"})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "`trace` is not one of the supported values: debug, info, warning, error, silent");
}

TEST(Delay, ValueIsOptional) {
  // A failed test, -1, stays distinct from no value at all.
  EXPECT_EQ(Delay::fromJson(Json::parse(R"({"name": "a", "url": "u", "value": -1})"))->value, -1);
  EXPECT_EQ(Delay::fromJson(Json::parse(R"({"name": "a", "url": "u"})"))->value, std::nullopt);
  EXPECT_FALSE(Delay::fromJson(Json::parse(R"({"name": "a"})")));
}

TEST(ExternalProvider, ReadsEngineUsageWritesAppUsage) {
  const char* text = R"({"name": "p", "type": "Proxy", "count": 3, "vehicle-type": "HTTP",
      "update-at": "2024-05-06T07:08:09.123456789+08:00",
      "subscription-info": {"Upload": 10, "Download": 20, "Total": 30, "Expire": 40}})";
  auto p = ExternalProvider::fromJson(Json::parse(text));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(*p->subscriptionInfo, (SubscriptionInfo{10, 20, 30, 40}));
  EXPECT_TRUE(p->updateAt.isUtc);
  // 07:08:09 at +08:00 is 23:08:09 UTC on the day before, and the nanoseconds .123456789 are cut
  // to microseconds, .123456.
  EXPECT_EQ(p->updateAt.ToIso(), "2024-05-05T23:08:09.123456Z");
  Json j = p->toJson();
  EXPECT_EQ(j["subscription-info"].dump(), R"({"upload":10,"download":20,"total":30,"expire":40})");
  EXPECT_EQ(j["isUpdating"], false);

  Json nullUsage = Json::parse(text);
  // An explicit null reads as no usage and is not an error.
  nullUsage["subscription-info"] = nullptr;
  EXPECT_EQ(ExternalProvider::fromJson(nullUsage)->subscriptionInfo, std::nullopt);
  Json noTime = Json::parse(text);
  noTime.erase("update-at");
  EXPECT_FALSE(ExternalProvider::fromJson(noTime));
}

TEST(Connection, KeepsNumbersAndComparesChainsInOrder) {
  Json j =
      Json::parse(R"({"id": "c1", "upload": 12.5, "download": 7, "start": "2024-01-01T00:00:00Z",
      "chains": ["p", "g"], "rule": "MATCH",
      "metadata": {"uid": 0, "network": "tcp", "type": "HTTP", "sourceIP": "127.0.0.1",
                   "sourcePort": "5000", "destinationIP": "", "destinationPort": "443",
                   "host": "example.com", "process": "", "remoteDestination": ""}})");
  auto a = Connection::fromJson(j);
  ASSERT_TRUE(a) << a.error().Message();
  // The fraction survives: 12.5 stays a real number, while download is written back as 7.
  EXPECT_FALSE(a->upload->IsInteger());
  EXPECT_EQ(a->toJson()["upload"], 12.5);
  EXPECT_EQ(a->toJson()["download"], 7);
  EXPECT_EQ(a->metadata.destinationPort, "443");

  Json swapped = j;
  // The chain is an ordered list, so the same names in another order make another connection.
  swapped["chains"] = {"g", "p"};
  EXPECT_NE(Connection::fromJson(swapped).value(), *a);
  Json wholeReal = j;
  wholeReal["download"] = 7.0;
  EXPECT_EQ(Connection::fromJson(wholeReal).value(), *a);  // numbers compare by value

  Json noRemote = j;
  // The sample's remoteDestination is "" and reads well; an empty text is accepted, a missing key
  // is not.
  noRemote["metadata"].erase("remoteDestination");
  EXPECT_FALSE(Connection::fromJson(noRemote));
}

}  // namespace
}  // namespace veyra::app::model
