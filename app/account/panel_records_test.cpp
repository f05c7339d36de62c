/*
 * Tests the panel readers and writers on short inline JSON. The user and plan tests take one valid
 * document, change a single key per case and expect the error to name that key. Others pin the
 * lenient spots, the defaults, the time units and the round trips of a plan and of byte
 * characters.
 */
#include "app/account/panel_records.h"

#include <gtest/gtest.h>

namespace veyra::app::account {
namespace {

// Holds the three required keys and a few optional ones. Each call parses anew, so a test may
// change its copy.
Json User() {
  return Json::parse(R"({"email":"a@b.test","transfer_enable":100,"uuid":"u-1",
    "last_login_at":1700000000,"created_at":1600000000,"balance":"12.5","banned":0})");
}

TEST(PanelUserRead, KindsAndRequiredKeys) {
  struct Case {
    const char* name;
    const char* key;
    Json value;  // null: the key is removed
    bool ok;
    const char* names;  // text the error names
  };
  // nullptr makes a null Json, the mark for removal. The last two cases must pass: a bool under
  // "banned" reads as false and a number under "telegram_id" as its text.
  const Case cases[] = {
      {"without uuid", "uuid", nullptr, false, "\"uuid\""},
      {"without email", "email", nullptr, false, "\"email\""},
      {"transfer_enable as text", "transfer_enable", "1", false, "\"transfer_enable\""},
      {"email as number", "email", 5, false, "\"email\""},
      {"banned as true", "banned", true, true, ""},
      {"telegram_id any", "telegram_id", 42, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json data = User();
    if (c.value.is_null())
      data.erase(c.key);
    else
      data[c.key] = c.value;
    auto user = readPanelUser(data);
    // An ASSERT, because error() below is there only when the read failed.
    ASSERT_EQ(user.has_value(), c.ok);
    if (!c.ok) EXPECT_NE(user.error().Message().find(c.names), std::string::npos)
        << user.error().Message();
  }
  EXPECT_FALSE(readPanelUser(Json::array()).has_value());
}

TEST(PanelUserRead, FlagsAreTheNumberOneAndTheWriterGivesMilliseconds) {
  Json data = User();
  // A bool is not the number 1, so this flag reads as false, while the 1 below reads as true.
  data["banned"] = true;
  data["remind_expire"] = 1;
  data["telegram_id"] = 42;
  auto user = readPanelUser(data);
  ASSERT_TRUE(user) << user.error().Message();
  EXPECT_FALSE(user->banned);
  EXPECT_TRUE(user->remindExpire);
  EXPECT_EQ(user->balance, 13);  // lenient, halves away from zero
  EXPECT_EQ(user->telegramId, "42");
  EXPECT_EQ(user->u, 0);
  Json out = writePanelUser(*user);
  // Absent optional fields count too, since the writer gives them as null.
  EXPECT_EQ(out.size(), 21u);
  EXPECT_EQ(out["last_login_at"], 1700000000000);
  EXPECT_EQ(out["created_at"], 1600000000000);
  EXPECT_TRUE(out["expired_at"].is_null());
}

TEST(PanelBootstrapRead, DomainIsRequiredAndKindsAreStrict) {
  auto none = readPanelBootstrapConfig(Json::parse(R"({"api_path":"x"})"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Domain field is required");
  // The domain is valid, so the error can only come from crisp_id.
  auto wrong = readPanelBootstrapConfig(Json::parse(R"({"domain":["http://a"],"crisp_id":3})"));
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("\"crisp_id\""), std::string::npos);
  // Shows that an error inside a nested object reaches the outer result.
  auto cust = readPanelBootstrapConfig(
      Json::parse(R"({"domain":["http://a"],"cust_domain":{"status":"on"}})"));
  ASSERT_FALSE(cust);
  EXPECT_NE(cust.error().Message().find("\"status\""), std::string::npos);
  auto ok = readPanelBootstrapConfig(Json::parse(
      R"({"domain":["https://p.test:8443"],"version":{"macos":"2.0"},"ui_control":{"go_crisp":false},
          "cust_domain":{"status":true,"ipDomain":"localhost","domain":"https://panel.test"}})"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->domains.at(0).port(), 8443);
  EXPECT_EQ(ok->effectiveApiPath(), "api/v1");
  EXPECT_EQ(ok->version->at("macos"), "2.0");
  // An empty optional is not equal to false, so this also proves that the value is present; the
  // next line expects no value at all.
  EXPECT_EQ(ok->uiControl->goCrisp, false);
  EXPECT_FALSE(ok->uiControl->goWebsite);
  EXPECT_TRUE(ok->custDomain->status);
}

TEST(PanelGuestRead, DefaultsAndTextForms) {
  auto g = readPanelGuestConfig(Json::parse(R"({"email_whitelist_suffix":["a.test",3]})"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->emailWhitelistSuffix, (std::vector<std::string>{"a.test", "3"}));
  EXPECT_EQ(g->isEmailVerify, 0);
  EXPECT_TRUE(readPanelGuestConfig(Json::parse(R"({"email_whitelist_suffix":false})")));
  EXPECT_FALSE(readPanelGuestConfig(Json::parse(R"({"is_email_verify":"1"})")));
}

TEST(ByteChars, NotesTurnBackIntoUtf8) {
  // The sample needs characters outside ASCII, as ASCII text passes through unchanged and the
  // check for a difference would fail.
  const std::string utf8 = "新版本 é";
  const std::string chars = byteCharsFromBytes(utf8);
  EXPECT_NE(chars, utf8);
  EXPECT_EQ(utf8FromByteChars(chars), utf8);
}

TEST(PanelPlanRead, BoolsReadAsWholeNumbersAndAWrongKindFailsTheRead) {
  const Json plan = Json::parse(R"({"id":3,"group_id":1,"transfer_enable":100,"name":"Pro",
    "show":true,"renew":false,"month_price":"12.5","reset_price":null,"device_limit":3,
    "created_at":1,"updated_at":2})");
  auto read = readPanelPlan(plan);
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(read->show, 1);
  EXPECT_EQ(read->renew, 0);
  EXPECT_EQ(read->monthPrice, 13);
  EXPECT_EQ(read->resetPrice, std::nullopt);
  EXPECT_EQ(read->deviceLimit, 3);
  // Absent fields are written as null and must read back as absent, while show and renew come back
  // as the numbers 1 and 0.
  EXPECT_EQ(readPanelPlan(writePanelPlan(*read)), read);

  // Each value breaks one rule: 1.5 is no whole number, and device_limit may be absent but not a
  // text.
  struct Case {
    const char* key;
    Json value;  // null: the key is removed
  } bad[] = {{"show", "1"},        {"renew", 1.5},       {"id", nullptr},
             {"name", 7},          {"group_id", nullptr}, {"device_limit", "3"},
             {"created_at", nullptr}};
  for (const auto& c : bad) {
    SCOPED_TRACE(c.key);
    Json v = plan;
    if (c.value.is_null()) v.erase(c.key);
    else v[c.key] = c.value;
    auto r = readPanelPlan(v);
    ASSERT_FALSE(r);
    // The quotes matter: a bare id would also be found in "group_id".
    EXPECT_NE(r.error().Message().find(std::string("\"") + c.key + "\""), std::string::npos)
        << r.error().Message();
  }
  // The number form of the two flags is accepted as well.
  auto numbered = plan;
  numbered["show"] = 0;
  numbered["renew"] = 1;
  EXPECT_EQ(readPanelPlan(numbered)->renew, 1);
}

}  // namespace
}  // namespace veyra::app::account
