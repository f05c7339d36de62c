/*
 * Runs the start-up load, the layout repair and the save against in-memory stores. Most tests put
 * raw JSON texts under the two preference keys, load them, and then look at both the holder and
 * what is left in the store. The repair is also called directly, so that its result can be
 * compared as text.
 */
#include "app/model/preferences.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/model/credential_store.h"

namespace veyra::app::model {
namespace {

// One store and one holder per case, so nothing stored by one load reaches another.
struct Loaded {
  InMemoryPreferenceStore store;
  StateHolder holder;

  // An argument of none writes nothing, which leaves its key absent as on a first start.
  Result<void> Load(std::optional<std::string> config, std::optional<std::string> legacy = {}) {
    if (config) store.Write(kConfigPreference, *config);
    if (legacy) store.Write(kLegacyVorneConfigPreference, *legacy);
    return loadConfig(store, holder);
  }
};

TEST(LoadConfig, IPv6IsForcedOnAtEveryLoad) {
  Loaded empty;
  ASSERT_TRUE(empty.Load(std::nullopt));
  Config expected = copyWith(defaultConfig(), [](Config& c) {
    c.vpnProps.ipv6 = true;
    c.patchVorneConfig.ipv6 = true;
  });
  EXPECT_EQ(empty.holder.config(), expected);
  EXPECT_EQ(empty.store.Read(kConfigPreference), std::nullopt);  // nothing written

  Loaded stored;
  ASSERT_TRUE(stored.Load(
      R"({"vpnProps": {"ipv6": false}, "patchVorneConfig": {"ipv6": false, "mixed-port": 7000}})"));
  EXPECT_TRUE(stored.holder.config().vpnProps.ipv6);
  EXPECT_TRUE(stored.holder.config().patchVorneConfig.ipv6);
  // The port shows that forcing IPv6 leaves the neighbouring settings as they were stored.
  EXPECT_EQ(stored.holder.config().patchVorneConfig.mixedPort, 7000);
}

TEST(LoadConfig, OlderAccessControlLayoutMovesIntoVpnProps) {
  Loaded l;
  // The mode comes from the old object and the switch from beside it; both must arrive in
  // vpnProps.
  ASSERT_TRUE(l.Load(
      R"({"accessControl": {"mode": "acceptSelected"}, "isAccessControl": true, "vpnProps": {}})"));
  const AccessControl& ac = l.holder.config().vpnProps.accessControl;
  EXPECT_TRUE(ac.enable);
  EXPECT_EQ(ac.mode, AccessControlMode::acceptSelected);

  struct Case {
    const char* stored;
    const char* upgraded;
  } cases[] = {
      // Without "isAccessControl" the switch is null, which reads as off.
      {R"({"accessControl":{"enable":true},"vpnProps":{"ipv6":true}})",
       R"({"accessControl":{"enable":null},"vpnProps":{"ipv6":true,"accessControl":{"enable":null}}})"},
      // No vpnProps: only the switch moves.
      {R"({"accessControl":{},"isAccessControl":false})",
       R"({"accessControl":{"enable":false},"isAccessControl":false})"},
      // A vpnProps that cannot take it: the repair is dropped as a whole.
      {R"({"accessControl":{},"isAccessControl":true,"vpnProps":"x"})",
       R"({"accessControl":{},"isAccessControl":true,"vpnProps":"x"})"},
      {R"({"accessControl":"on","vpnProps":{}})", R"({"accessControl":"on","vpnProps":{}})"},
  };
  for (const auto& c : cases) {
    Json j = Json::parse(c.stored);
    upgradeStoredConfigJson(j);
    // Comparing dumped texts also checks key order: in the first case "accessControl" is appended
    // after "ipv6".
    EXPECT_EQ(j.dump(), c.upgraded) << c.stored;
  }
}

TEST(LoadConfig, LegacyEngineSettingsAreMigratedAndSaved) {
  Loaded l;
  ASSERT_TRUE(l.Load(R"({"overrideDns": true})", R"({"mixed-port": 7899})"));
  const Config& c = l.holder.config();
  EXPECT_EQ(c.patchVorneConfig.mixedPort, 7899);
  EXPECT_FALSE(c.patchVorneConfig.ipv6);  // as stored: the forcing came before
  EXPECT_TRUE(c.vpnProps.ipv6);
  EXPECT_TRUE(c.overrideDns);
  EXPECT_EQ(l.store.Read(kLegacyVorneConfigPreference), std::nullopt);
  // Reading back tests the Result first and then the optional inside it, since an absent key is
  // not an error.
  auto saved = readConfig(l.store);
  ASSERT_TRUE(saved && *saved);
  EXPECT_EQ(**saved, c);
}

TEST(LoadConfig, UnreadableStoredTextsFail) {
  EXPECT_FALSE(Loaded().Load("{not json"));
  // This text is valid JSON, so the failure comes from Config's reader and not from the parser.
  EXPECT_FALSE(Loaded().Load(R"({"proxiesStyle": {"layout": "compact"}})"));
  Loaded legacy;
  EXPECT_FALSE(legacy.Load(std::nullopt, R"({"mode": "Global"})"));
  EXPECT_TRUE(legacy.store.Read(kLegacyVorneConfigPreference));  // kept for another try
}

TEST(SaveConfig, WritesTheSettingsWithoutTheDavPassword) {
  InMemoryPreferenceStore prefs;
  InMemoryCredentialStore secrets;
  // The context keeps a pointer to the credential store, which must outlive it.
  JsonContext ctx{&secrets};
  Config config = copyWith(defaultConfig(), [](Config& c) {
    c.dav = DAV{"https://dav.example/", "me", "s3cret", "backup.zip"};
  });
  ASSERT_TRUE(saveConfig(prefs, config, ctx));
  EXPECT_EQ(prefs.Read(kConfigPreference)->find("s3cret"), std::string::npos);
  EXPECT_EQ(secrets.Read(kDavPasswordCredential), "s3cret");
  // Reading with the same context brings the password back from the credential store, so the round
  // trip gives an equal Config.
  auto back = readConfig(prefs, ctx);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, config);
}

}  // namespace
}  // namespace veyra::app::model
