/*
 * Pins how Config and its sections are read from JSON and written back: which sections tolerate
 * bad values, which refuse them, what absent members become and where the DAV password goes. Cases
 * feed a literal through Read or a section's own fromJson and inspect the Result; some write with
 * toJson and read the output again. The DAV case passes one credential store through JsonContext,
 * so its first write has to come before the reads that take the password from that store.
 */
#include "app/model/app_settings.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/model/credential_store.h"

namespace veyra::app::model {
namespace {

Profile ProfileWith(std::string id, std::optional<std::string> label = std::nullopt) {
  Profile p;
  p.id = std::move(id);
  p.label = std::move(label);
  return p;
}

// Json::parse throws on malformed text, so a failed Result here means the model refused
// well-formed JSON. The default ctx carries no credential store.
Result<Config> Read(std::string_view text, const JsonContext& ctx = {}) {
  return Config::fromJson(Json::parse(text), ctx);
}

TEST(Config, EmptyObjectIsTheDefaultConfig) {
  auto c = Read("{}");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, defaultConfig());
  EXPECT_EQ(c->themeProps, defaultThemeProps());
  EXPECT_EQ(c->themeProps.primaryColor, 0xFF1976D2);
  EXPECT_EQ(c->networkProps.bypassDomain.size(), 17u);
  EXPECT_EQ(c->appSetting.dashboardWidgets.size(), 7u);
  EXPECT_EQ(c->appSetting.testUrl, kDefaultTestUrl);

  Json j = defaultConfig().toJson();
  // Compared as a sequence, so the order in which the sections are written is checked as well as
  // their names.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "appSetting", "profiles", "hotKeyActions", "currentProfileId", "overrideDns",
                      "dav", "networkProps", "vpnProps", "themeProps", "proxiesStyle",
                      "windowProps", "patchVorneConfig", "delVersion"}));
  // Unset optionals are written as null rather than left out.
  EXPECT_TRUE(j["currentProfileId"].is_null() && j["dav"].is_null() && j["delVersion"].is_null());
  EXPECT_EQ(j["profiles"], Json::array());
  EXPECT_EQ(j["hotKeyActions"], Json::array());
  EXPECT_EQ(j["networkProps"]["routeMode"], "bypassPrivate");
  EXPECT_EQ(j["vpnProps"]["accessControl"]["mode"], "rejectSelected");
  EXPECT_EQ(Config::fromJson(j).value(), defaultConfig());
}

TEST(Config, ThemeIsLenientOtherSectionsAreStrict) {
  EXPECT_EQ(Read(R"({"themeProps": {"themeMode": "sepia"}})")->themeProps, defaultThemeProps());
  // An empty section differs from an absent one: absent gives the default theme with its
  // primaryColor, while {} leaves primaryColor unset.
  auto empty = Read(R"({"themeProps": {}})");
  EXPECT_EQ(empty->themeProps.primaryColor, std::nullopt);
  EXPECT_EQ(empty->themeProps.themeMode, ThemeMode::dark);
  EXPECT_FALSE(Read(R"({"themeProps": "dark"})"));

  auto layout = Read(R"({"proxiesStyle": {"layout": "compact"}})");
  ASSERT_FALSE(layout);
  EXPECT_EQ(layout.error().Message(),
            "`compact` is not one of the supported values: loose, standard, tight");
  EXPECT_FALSE(Read(R"({"networkProps": {"routeMode": "all"}})"));
  EXPECT_FALSE(Read(R"({"profiles": [{"id": "x"}]})"));  // no autoUpdateDuration
}

TEST(Config, DashboardCardsFallBackAsAWhole) {
  // "weather" is unknown, so the valid "networkSpeed" beside it is discarded too. An empty list is
  // valid and stays empty.
  auto mixed = Read(R"({"appSetting": {"dashboardWidgets": ["networkSpeed", "weather"]}})");
  EXPECT_EQ(mixed->appSetting.dashboardWidgets, defaultDashboardWidgets());
  auto none = Read(R"({"appSetting": {"dashboardWidgets": []}})");
  EXPECT_TRUE(none->appSetting.dashboardWidgets.empty());
  auto two = Read(R"({"appSetting": {"dashboardWidgets": ["memoryInfo", "tunButton"]}})");
  EXPECT_EQ(two->appSetting.dashboardWidgets,
            (std::vector{DashboardWidget::memoryInfo, DashboardWidget::tunButton}));
  EXPECT_FALSE(Read(R"({"appSetting": {"dashboardWidgets": "networkSpeed"}})"));
}

TEST(Config, DavPasswordLivesInTheCredentialStore) {
  InMemoryCredentialStore store;
  JsonContext ctx{&store};
  DAV dav{"https://dav.example/", "me", "s3cret", "b.zip"};
  // Writing with a store has a side effect: the password goes into the store and stays out of the
  // JSON. The read of `back` below depends on it.
  Json j = dav.toJson(ctx);
  EXPECT_FALSE(j.contains("password"));
  EXPECT_EQ(j.dump(), R"({"uri":"https://dav.example/","user":"me","fileName":"b.zip"})");
  EXPECT_EQ(store.Read(kDavPasswordCredential), "s3cret");
  EXPECT_EQ(dav.ToString().find("s3cret"), std::string::npos);

  auto back = DAV::fromJson(Json::parse(R"({"uri": "u", "user": "me"})"), ctx);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->password, "s3cret");
  EXPECT_EQ(back->fileName, "backup.zip");
  // Settings of earlier versions carry the password in the text.
  EXPECT_EQ(
      DAV::fromJson(Json::parse(R"({"uri": "u", "user": "me", "password": "old"})"))->password,
      "old");
  EXPECT_FALSE(DAV::fromJson(Json::parse(R"({"uri": "u", "user": "me"})")));  // no secret at all
  // The store can supply the password here, so it is the missing uri that makes the read fail.
  EXPECT_FALSE(Read(R"({"dav": {"user": "me"}})", ctx));

  Config withDav = copyWith(defaultConfig(), [&](Config& c) { c.dav = dav; });
  Json saved = withDav.toJson(ctx);
  EXPECT_FALSE(saved["dav"].contains("password"));
  // Reading needs the same ctx as writing, because the saved text alone has no password and DAV is
  // refused without one.
  EXPECT_EQ(Config::fromJson(saved, ctx).value(), withDav);
}

TEST(Config, WindowAndHotKeys) {
  auto w = Read(R"({"windowProps": {"width": 500}})");
  EXPECT_EQ(w->windowProps.width, 500);
  EXPECT_EQ(w->windowProps.height, 690);
  Json wj = w->windowProps.toJson();
  EXPECT_TRUE(wj["top"].is_null() && wj["left"].is_null());

  auto tun = HotKeyAction::fromJson(Json::parse(R"({"action": "tun"})"));
  ASSERT_TRUE(tun);
  EXPECT_EQ(tun->key, std::nullopt);
  EXPECT_TRUE(tun->modifiers.empty());
  auto keyOnly = HotKeyAction::fromJson(Json::parse(R"({"key": 65.7})"));
  ASSERT_FALSE(keyOnly);
  EXPECT_EQ(keyOnly.error().Message(),
            "A value must be provided. Supported values: start, view, mode, proxy, tun");
  auto full = HotKeyAction::fromJson(
      Json::parse(R"({"action": "mode", "key": 65.7, "modifiers": ["shift", "meta", "shift"]})"));
  ASSERT_TRUE(full);
  // The fraction is cut, not rounded: 65.7 gives 65, where rounding would give 66. The repeated
  // "shift" below collapses to one, in the order first given.
  EXPECT_EQ(full->key, 65);
  EXPECT_EQ(full->toJson()["modifiers"], Json::array({"shift", "meta"}));
  EXPECT_FALSE(HotKeyAction::fromJson(Json::parse(R"({"action": "mode", "modifiers": ["cmd"]})")));
}

TEST(Config, CurrentProfile) {
  Config c = defaultConfig();
  EXPECT_EQ(currentProfileOf(c), nullptr);
  c.profiles = {ProfileWith("a"), ProfileWith("b")};
  c.currentProfileId = "b";
  ASSERT_NE(currentProfileOf(c), nullptr);
  EXPECT_EQ(currentProfileOf(c)->id, "b");
  // An id that matches no profile gives null, just like having no id.
  c.currentProfileId = "zz";
  EXPECT_EQ(currentProfileOf(c), nullptr);
}

}  // namespace
}  // namespace veyra::app::model
