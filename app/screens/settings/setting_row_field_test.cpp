/*
 * Checks that a settings row addressed by a field name reads and writes just that field of the
 * Config, and that the network page's resets restore just their own groups. The fixture seeds a
 * GlobalState; a test then writes through SettingRowField, or resets through
 * NetworkSettingActions, and reads the state back. The write and reset tests compare the full
 * Config with an expected copy, so a stray change elsewhere fails too. The map rebuild is tested
 * by itself, with no state.
 */
#include "app/screens/settings/setting_row_field.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/controller/clock.h"
#include "app/screens/settings/network_writes.h"

namespace veyra::app::screens {
namespace {

using model::Config;

// One entry in the list form a map field travels in, so a list holding Pair("k", "v") stands for
// the map {{"k", "v"}}.
QVariantMap Pair(const char* key, const char* value) { return {{"key", key}, {"value", value}}; }

// The members are built before the constructor body runs, so setConfig there works on a complete
// state.
struct Fields : ::testing::Test {
  Fields() {
    // Not the defaults, so a field that falls back to its default shows.
    Config c;
    // The table below writes true to dns.enable and empties routeAddress, hosts and bypassDomain.
    // These four must start at something else, or their cases would pass without any write.
    c.patchVorneConfig.dns.enable = false;
    c.patchVorneConfig.tun.routeAddress = {"9.9.9.9/32"};
    c.patchVorneConfig.hosts.Set("h", "1.1.1.1");
    c.networkProps.bypassDomain = {"x"};
    state.setConfig(c);
  }
  // Finishes at once with true, so the state never waits on real work.
  static QCoro::Task<bool> NoListener() { co_return true; }
  // Declared before state, whose initialiser uses it: members are built in declaration order and
  // destroyed in reverse.
  controller::ManualClock clock;
  controller::GlobalState state{clock, NoListener};
};

// Each row's write changes its one field and nothing else of the settings.
TEST_F(Fields, EveryRowWritesExactlyItsField) {
  using V = QVariant;
  // expect makes by plain assignment the change that write has to make through the field name, so
  // the two routes can be compared.
  struct Case {
    const char* field;
    QVariant written;
    std::function<void(Config&)> expect;
  };
  const std::vector<Case> cases{
      {"dns.enable", true, [](Config& c) { c.patchVorneConfig.dns.enable = true; }},
      {"dns.listen", V(""), [](Config& c) { c.patchVorneConfig.dns.listen = ""; }},
      {"dns.useHosts", false, [](Config& c) { c.patchVorneConfig.dns.useHosts = false; }},
      {"dns.useSystemHosts", false, [](Config& c) { c.patchVorneConfig.dns.useSystemHosts = false; }},
      {"dns.ipv6", true, [](Config& c) { c.patchVorneConfig.dns.ipv6 = true; }},
      {"dns.respectRules", true, [](Config& c) { c.patchVorneConfig.dns.respectRules = true; }},
      {"dns.preferH3", true, [](Config& c) { c.patchVorneConfig.dns.preferH3 = true; }},
      {"dns.enhancedMode", V("redirHost"),
       [](Config& c) { c.patchVorneConfig.dns.enhancedMode = model::DnsMode::redirHost; }},
      {"dns.fakeIpRange", V(" 10.0.0.1/8 "), [](Config& c) { c.patchVorneConfig.dns.fakeIpRange = " 10.0.0.1/8 "; }},
      {"dns.fakeIpFilter", QStringList{"a", "a"}, [](Config& c) { c.patchVorneConfig.dns.fakeIpFilter = {"a", "a"}; }},
      {"dns.defaultNameserver", QStringList{}, [](Config& c) { c.patchVorneConfig.dns.defaultNameserver = {}; }},
      {"dns.nameserverPolicy", QVariantList{Pair("k", "v")},
       [](Config& c) { c.patchVorneConfig.dns.nameserverPolicy = {{"k", "v"}}; }},
      {"dns.nameserver", QStringList{"n"}, [](Config& c) { c.patchVorneConfig.dns.nameserver = {"n"}; }},
      {"dns.fallback", QStringList{"f"}, [](Config& c) { c.patchVorneConfig.dns.fallback = {"f"}; }},
      {"dns.proxyServerNameserver", QStringList{"p"},
       [](Config& c) { c.patchVorneConfig.dns.proxyServerNameserver = {"p"}; }},
      {"fallbackFilter.geoip", false, [](Config& c) { c.patchVorneConfig.dns.fallbackFilter.geoip = false; }},
      {"fallbackFilter.geoipCode", V(""), [](Config& c) { c.patchVorneConfig.dns.fallbackFilter.geoipCode = ""; }},
      {"fallbackFilter.geosite", QStringList{"g"}, [](Config& c) { c.patchVorneConfig.dns.fallbackFilter.geosite = {"g"}; }},
      {"fallbackFilter.ipcidr", QStringList{}, [](Config& c) { c.patchVorneConfig.dns.fallbackFilter.ipcidr = {}; }},
      {"fallbackFilter.domain", QStringList{"d"}, [](Config& c) { c.patchVorneConfig.dns.fallbackFilter.domain = {"d"}; }},
      {"tun.enable", true, [](Config& c) { c.patchVorneConfig.tun.enable = true; }},
      {"tun.stack", V("mixed"), [](Config& c) { c.patchVorneConfig.tun.stack = model::TunStack::mixed; }},
      {"tun.routeAddress", QStringList{}, [](Config& c) { c.patchVorneConfig.tun.routeAddress = {}; }},
      {"network.systemProxy", false, [](Config& c) { c.networkProps.systemProxy = false; }},
      {"network.bypassDomain", QStringList{}, [](Config& c) { c.networkProps.bypassDomain = {}; }},
      {"network.routeMode", V("config"), [](Config& c) { c.networkProps.routeMode = model::RouteMode::config; }},
      {"patch.hosts", QVariantList{}, [](Config& c) { c.patchVorneConfig.hosts = {}; }},
      {"overrideDns", true, [](Config& c) { c.overrideDns = true; }},
  };
  // Every field a row can name is in the table.
  QStringList covered;
  // The covered names are sorted before the compare, so fieldNames() has to be sorted as well. A
  // field without a case, or one listed twice, makes the lists differ.
  for (const auto& c : cases) covered.push_back(c.field);
  covered.sort();
  EXPECT_EQ(covered, SettingRowField::fieldNames());

  const Config start = state.config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Puts the state back first, because the expected copy is made from start; a write left over
    // from an earlier case would otherwise count as a difference.
    state.setConfig(start);
    SettingRowField row(state, c.field);
    row.write(c.written);
    Config expected = start;
    c.expect(expected);
    EXPECT_EQ(state.config(), expected);
    // Reading gives back the form that was written: an enum as its name, a map as its list of
    // pairs, a string list as a QStringList.
    EXPECT_EQ(row.value(), c.written.typeId() == QMetaType::QStringList ? QVariant(c.written.toStringList()) : c.written);
  }
}

// A value of the wrong kind, an unknown enum name or an unknown field writes nothing.
TEST_F(Fields, WrongKindsWriteNothing) {
  const Config start = state.config();
  // QVariant could convert the text "true" to a bool, and dns.enable starts at false, so a write
  // that relied on conversion would show up in the compare.
  SettingRowField(state, "dns.enable").write(QVariant("true"));
  // Enum names have to match exactly: the stored name is "fakeIp", so "fake-ip" is unknown and the
  // mode stays as it was.
  SettingRowField(state, "dns.enhancedMode").write(QVariant("fake-ip"));
  SettingRowField(state, "tun.stack").write(QVariant("lwip"));
  // A row can be built for a name that no field has; its write then leaves the config alone.
  SettingRowField(state, "dns.nope").write(QVariant(true));
  EXPECT_EQ(state.config(), start);
}

// A row notifies only when its own field changes by value.
TEST_F(Fields, ARowNotifiesOnlyForItsOwnField) {
  SettingRowField listen(state, "dns.listen");
  // Both fields belong to the dns settings, so a row that notified on any change there would raise
  // policies when listen is written.
  SettingRowField policy(state, "dns.nameserverPolicy");
  int listens = 0, policies = 0;
  QObject::connect(&listen, &SettingRowField::valueChanged, [&] { ++listens; });
  QObject::connect(&policy, &SettingRowField::valueChanged, [&] { ++policies; });
  listen.write(QVariant("127.0.0.1:53"));
  // The same value again is no change, so listens stays at 1.
  listen.write(QVariant("127.0.0.1:53"));
  EXPECT_EQ(listens, 1);
  EXPECT_EQ(policies, 0);
  EXPECT_EQ(listen.value(), QVariant("127.0.0.1:53"));
  SettingRowField(state, "dns.nameserver").write(QStringList{"n"});  // the same record, another field
  EXPECT_EQ(policies, 0);
  EXPECT_EQ(listens, 1);
}

// The map rebuild: a repeated key keeps its first place and takes the later value.
TEST(MapEntries, ARepeatedKeyKeepsItsFirstPlaceWithTheLaterValue) {
  // entries is the list as edited, repeats included; stored is what the map must hold, in
  // iteration order.
  struct Case {
    const char* name;
    std::vector<MapEntry> entries;
    std::vector<MapEntry> stored;
  };
  // First case traced: a takes place one with 1, b takes place two with 2, then the second a
  // overwrites the 1 with 3 where it stands, giving a=3, b=2.
  const std::vector<Case> cases{
      {"added key already present", {{"a", "1"}, {"b", "2"}, {"a", "3"}}, {{"a", "3"}, {"b", "2"}}},
      {"b's key edited to a, a first", {{"a", "1"}, {"a", "2"}}, {{"a", "2"}}},
      {"b's key edited to a, b first", {{"a", "2"}, {"c", "3"}, {"a", "1"}}, {{"a", "1"}, {"c", "3"}}},
      {"none", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = withMapEntries(c.entries);
    // Copied into a vector so that the order is compared along with the contents.
    EXPECT_EQ(std::vector<MapEntry>(map.begin(), map.end()), c.stored);
  }
}

TEST_F(Fields, ResetsRestoreTheirDefaultsOnly) {
  Config c = state.config();
  // The values a reset must leave alone matter as much as those it restores: systemProxy and
  // routeMode have to survive resetBypass, overrideDns has to survive resetDns.
  c.patchVorneConfig.tun = {true, "dev", model::TunStack::mixed, {}, {"1.0.0.0/8"}};
  c.patchVorneConfig.dns.listen = "x";
  c.networkProps = {false, {"a"}, model::RouteMode::config};
  c.vpnProps.allowBypass = false;
  c.overrideDns = true;
  state.setConfig(c);
  NetworkSettingActions actions(state);

  actions.resetNetwork();
  // expected grows with each reset, so an earlier result has to hold through the later ones. After
  // resetNetwork the listen value "x" and the changed networkProps still stand; it restores tun
  // and vpnProps.
  Config expected = c;
  expected.patchVorneConfig.tun = model::defaultTun();
  expected.vpnProps = model::defaultVpnProps();
  EXPECT_EQ(state.config(), expected);

  actions.resetBypass();
  expected.networkProps.bypassDomain = model::defaultBypassDomain();
  EXPECT_EQ(state.config(), expected);
  // The compare above would pass with whatever list defaultBypassDomain() returns, so the size and
  // last entry pin the list itself.
  EXPECT_EQ(state.config().networkProps.bypassDomain.size(), 17u);
  EXPECT_EQ(state.config().networkProps.bypassDomain.back(), "192.168.*");

  actions.resetDns();
  expected.patchVorneConfig.dns = model::defaultDns();
  EXPECT_EQ(state.config(), expected);  // hosts and the flag kept

  // DnsMode also has a hosts value, which is not offered here. The extra parentheses keep the
  // macro from splitting the braces at their commas.
  EXPECT_EQ(NetworkSettingActions::dnsModes(), (QStringList{"normal", "fakeIp", "redirHost"}));
  EXPECT_EQ(NetworkSettingActions::stackModes(), (QStringList{"gvisor", "system", "mixed"}));
}

// A stored hosts mode (older settings) is shown by its name and kept until another is picked.
TEST_F(Fields, AStoredHostsModeIsShownAndKept) {
  Config c = state.config();
  c.patchVorneConfig.dns.enhancedMode = model::DnsMode::hosts;
  state.setConfig(c);
  SettingRowField mode(state, "dns.enhancedMode");
  EXPECT_EQ(mode.value(), QVariant("hosts"));
  // A write to another dns field must carry the stored mode along, even though that mode is not
  // among those offered.
  SettingRowField(state, "dns.listen").write(QVariant("y"));
  EXPECT_EQ(state.config().patchVorneConfig.dns.enhancedMode, model::DnsMode::hosts);
  mode.write(QVariant("normal"));
  EXPECT_EQ(mode.value(), QVariant("normal"));
}

}  // namespace
}  // namespace veyra::app::screens
