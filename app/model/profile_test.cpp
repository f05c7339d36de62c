/*
 * Covers the usage readers, the file name reader and the JSON form of a profile. The header
 * readers are run over tables of texts paired with the expected result, followed by the failing
 * inputs. The profile tests read JSON, write it again and compare, then check which fields are
 * required and how the update mark is treated by equality, hash, text and copyWith.
 */
#include "app/model/profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace veyra::app::model {
namespace {

TEST(SubscriptionInfo, FromHeader) {
  struct Case {
    const char* header;
    std::int64_t upload, download, total, expire;
  } cases[] = {
      {"upload=1; download=2; total=3; expire=4", 1, 2, 3, 4},
      {"upload=1; download=2;", 1, 2, 0, 0},  // the empty last piece is skipped
      {"upload=1; junk; total=3", 1, 0, 3, 0},
      {"Upload=5", 0, 0, 0, 0},    // keys are exact
      {"upload = 5", 0, 0, 0, 0},  // the key holds a trailing blank
      {"total=1.5e10", 0, 0, 0, 0},
      {"upload=5; upload=x", 0, 0, 0, 0},  // a later piece replaces, even without a number
      {"upload= 7 ;download=-2=9", 7, -2, 0, 0},
      {"", 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SubscriptionInfo i = subscriptionInfoFromHeader(std::string_view(c.header));
    // The header goes into the failure message, which tells the rows of the table apart.
    EXPECT_EQ(i, (SubscriptionInfo{c.upload, c.download, c.total, c.expire})) << c.header;
  }
  EXPECT_EQ(subscriptionInfoFromHeader(std::nullopt), SubscriptionInfo{});
}

TEST(SubscriptionInfo, EngineAndAppForms) {
  // The fraction in 2.9 is cut off to 2, and the missing "Expire" stays 0.
  Json engine = Json::parse(R"({"Upload": 1, "Download": 2.9, "Total": 3})");
  auto e = subscriptionInfoFromEngine(&engine);
  ASSERT_TRUE(e && *e);
  EXPECT_EQ(**e, (SubscriptionInfo{1, 2, 3, 0}));
  Json null;
  // A JSON null and a null pointer both mean that there is no usage, which is a success holding
  // none.
  EXPECT_EQ(subscriptionInfoFromEngine(&null).value(), std::nullopt);
  EXPECT_EQ(subscriptionInfoFromEngine(nullptr).value(), std::nullopt);
  // A number written as text is refused here, although the header reader takes its numbers from
  // text.
  Json bad = Json::parse(R"({"Upload": "1"})");
  EXPECT_FALSE(subscriptionInfoFromEngine(&bad));
  // Keys are capitalised on the way in and lower-case on the way out, in the order of the field
  // table.
  EXPECT_EQ((*e)->toJson().dump(), R"({"upload":1,"download":2,"total":3,"expire":0})");
}

TEST(ContentDisposition, FileName) {
  struct Case {
    const char* header;
    std::optional<std::string> want;
  } cases[] = {
      {"attachment; filename*=UTF-8''my%20sub.yaml", "my sub.yaml"},
      {"attachment; FILENAME=sub.yaml", "sub.yaml"},
      {"attachment; filename*=abc; filename=x.yaml", "x.yaml"},
      {"attachment", std::nullopt},
      {R"(attachment; filename="a;b.yaml")", "a;b.yaml"},
      {R"(attachment; filename="q\"t.yaml")", "q\"t.yaml"},
      {"attachment; filename*=UTF-8''a+b%E4%B8%AD.yaml", "a+b中.yaml"},
      {"attachment;filename=x.yaml;", "x.yaml"},
      {"attachment=x; filename=y.yaml", "y.yaml"},  // "=" belongs to the type
  };
  for (const auto& c : cases) {
    auto r = fileNameFromContentDisposition(std::string_view(c.header));
    // Stops the test on a failure, since the value must not be read from a failed result.
    ASSERT_TRUE(r) << c.header << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.header;
  }
  EXPECT_EQ(fileNameFromContentDisposition(std::nullopt).value(), std::nullopt);
  // The unquoted value ends at the blank, and the leftover "b" breaks the grammar.
  auto broken = fileNameFromContentDisposition(std::string_view("attachment; filename=a b"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Message(), "Failed to parse header value");
  // The raw string holds an opening quote that is never closed.
  EXPECT_FALSE(fileNameFromContentDisposition(std::string_view(R"(attachment; filename="open)")));
  EXPECT_FALSE(fileNameFromContentDisposition(std::string_view("a; filename*=UTF-8''%zz")));
}

TEST(Profile, ReadsWithDefaultsAndWritesEveryKey) {
  auto p = Profile::fromJson(Json::parse(
      R"({"id": "1700000000000", "autoUpdateDuration": 86400000000,
          "subscriptionInfo": {"upload": 5}, "lastUpdateDate": "2024-03-01T10:20:30.123456Z"})"));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_TRUE(p->selectedMap.empty());
  EXPECT_TRUE(p->unfoldSet.empty());
  EXPECT_TRUE(p->autoUpdate);
  EXPECT_EQ(p->url, "");
  EXPECT_EQ(p->subscriptionInfo->expire, 0);
  // The stored duration counts microseconds: 86400000000 / 1000000 = 86400 seconds, which is 24
  // hours.
  EXPECT_EQ(p->autoUpdateDuration, std::chrono::hours(24));

  Json j = p->toJson();
  // The table lists eleven fields, and isUpdating is kept out of the JSON, which leaves ten keys.
  // Unset ones are written too, as null or as an empty container.
  EXPECT_EQ(j.size(), 10u);
  EXPECT_FALSE(j.contains("isUpdating"));
  EXPECT_EQ(j["unfoldSet"], Json::array());
  EXPECT_EQ(j["selectedMap"], Json::object());
  EXPECT_TRUE(j["label"].is_null());
  EXPECT_EQ(j["autoUpdateDuration"], 86400000000LL);
  EXPECT_EQ(j["lastUpdateDate"], "2024-03-01T10:20:30.123456Z");
  // Reading the written form again must give an equal profile, so no stored field may be lost or
  // rounded.
  EXPECT_EQ(Profile::fromJson(j).value(), *p);
}

TEST(Profile, RequiredFieldsAndDates) {
  // The first two texts each lack one required key; the next two have both but hold a value of the
  // wrong form.
  EXPECT_FALSE(Profile::fromJson(Json::parse(R"({"autoUpdateDuration": 1})")));
  EXPECT_FALSE(Profile::fromJson(Json::parse(R"({"id": "a"})")));
  EXPECT_FALSE(Profile::fromJson(Json::parse(R"({"id": "a", "autoUpdateDuration": "1"})")));
  EXPECT_FALSE(Profile::fromJson(
      Json::parse(R"({"id": "a", "autoUpdateDuration": 1, "lastUpdateDate": "yesterday"})")));
  auto set = Profile::fromJson(
      Json::parse(R"({"id": "a", "autoUpdateDuration": 1, "unfoldSet": ["x", "y", "x"]})"));
  ASSERT_TRUE(set);
  // The repeated "x" is dropped while reading, and the comparison below shows that order does not
  // count.
  EXPECT_EQ(set->unfoldSet.size(), 2u);
  EXPECT_EQ(set->unfoldSet, (OrderedSet<std::string>{"y", "x"}));
}

TEST(Profile, UpdatingMarkIsShownButNotComparedOrCopied) {
  Profile p;
  p.id = "a";
  Profile busy = p;
  busy.isUpdating = true;
  EXPECT_EQ(busy, p);
  // Equal values must have equal hashes, so the mark has to be left out of both.
  EXPECT_EQ(busy.Hash(), p.Hash());
  EXPECT_NE(busy.ToString().find("isUpdating: true"), std::string::npos);
  Profile copy = copyWith(busy, [](Profile& c) { c.label = "L"; });
  // copyWith clears the mark although the edit touched only the label, whereas the text form above
  // still shows it.
  EXPECT_FALSE(copy.isUpdating);
  Profile cleared = copyWith(copy, [](Profile& c) { c.label.reset(); });
  EXPECT_FALSE(cleared.label);
}

}  // namespace
}  // namespace veyra::app::model
