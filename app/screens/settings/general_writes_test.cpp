/*
 * Tests the input checks as a table of texts and outcomes, and the writes by comparing a record's
 * JSON before and after. Comparing whole JSON objects, not single fields, is what proves that a
 * write leaves its neighbours alone. This works only if each write really changes something, so
 * the starting records and the written values are chosen to differ. The switches are also read
 * back through switchState.
 */
#include "app/screens/settings/general_writes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <set>
#include <string>

namespace veyra::app::screens {
namespace {

using model::Json;

// The keys whose values differ between two JSON objects of the same record.
std::set<std::string> ChangedKeys(const Json& a, const Json& b) {
  std::set<std::string> out;
  // Finds keys that b lacks or holds with another value; the loop after it adds the keys found
  // only in b. Both are needed because a cleared field may vanish from the JSON instead of
  // becoming null.
  for (auto it = a.begin(); it != a.end(); ++it)
    if (!b.contains(it.key()) || b[it.key()] != it.value()) out.insert(it.key());
  for (auto it = b.begin(); it != b.end(); ++it)
    if (!a.contains(it.key())) out.insert(it.key());
  return out;
}

// Flattens a result to one string, so a single table column can hold numbers, URLs and error
// messages. Numbers are printed from the parsed value, which is why "+7" comes out as "7".
template <class T>
std::string Outcome(const Result<T>& r) {
  if (!r) return "error: " + r.error().Message();
  // Must be decided at compile time: std::to_string takes no std::string, so the other branch
  // would not compile for URL results.
  if constexpr (std::is_same_v<T, std::string>)
    return *r;
  else
    return std::to_string(*r);
}

TEST(GeneralChecks, EachInputRowAndTheNumberReader) {
  struct Case {
    std::string row, text, outcome;
  };
  // The rows sit on the edges of each rule: a lone sign, a second sign, a space, a decimal point,
  // a number past 64 bits, and the values just inside and outside each range. "80a" and "abc" show
  // that the number reader's message comes through the range checks unchanged.
  const std::vector<Case> cases = {
      {"number", "42", "42"},
      {"number", "-3", "-3"},
      {"number", "+7", "7"},
      {"number", "abc", "error: not a whole number: abc"},
      {"number", "", "error: not a whole number: "},
      {"number", " 5", "error: not a whole number:  5"},
      {"number", "5.0", "error: not a whole number: 5.0"},
      {"number", "-", "error: not a whole number: -"},
      {"number", "+-1", "error: not a whole number: +-1"},
      {"number", "99999999999999999999", "error: not a whole number: 99999999999999999999"},
      {"keepAlive", "1", "1"},
      {"keepAlive", "30", "30"},
      {"keepAlive", "0", "error: Invalid keepAliveInterval"},
      {"keepAlive", "-3", "error: Invalid keepAliveInterval"},
      {"keepAlive", "abc", "error: not a whole number: abc"},
      {"keepAlive", "", "error: not a whole number: "},
      {"port", "1024", "1024"},
      {"port", "49151", "49151"},
      {"port", "7890", "7890"},
      {"port", "1023", "error: Invalid port"},
      {"port", "49152", "error: Invalid port"},
      {"port", "0", "error: Invalid port"},
      {"port", "80a", "error: not a whole number: 80a"},
      {"url", "ftp://x", "ftp://x"},
      {"url", "http://", "http://"},
      {"url", "https://a.test/p?q=1", "https://a.test/p?q=1"},
      {"url", "HTTP://x", "error: Invalid url"},
      {"url", "x", "error: Invalid url"},
      {"url", " http://x", "error: Invalid url"},
      {"url", "", "error: Invalid url"},
  };
  for (const auto& c : cases) {
    // Stays empty if a row name matches none of the four checks, and then the comparison fails,
    // since no expected outcome is empty.
    std::string got;
    if (c.row == "number") got = Outcome(readWholeNumber(c.text));
    if (c.row == "keepAlive") got = Outcome(checkKeepAliveInterval(c.text));
    if (c.row == "port") got = Outcome(checkProxyPort(c.text));
    if (c.row == "url") got = Outcome(checkTestUrl(c.text));
    EXPECT_EQ(got, c.outcome) << c.row << " '" << c.text << "'";
  }
  // The reset values pass their own checks.
  EXPECT_EQ(Outcome(checkKeepAliveInterval(kKeepAliveReset)), "30");
  // A reset value outside the range would put an error text here instead of the number.
  EXPECT_EQ(Outcome(checkProxyPort(kProxyPortReset)), "7890");
  EXPECT_EQ(Outcome(checkTestUrl(model::kDefaultTestUrl)), std::string(model::kDefaultTestUrl));
}

// A patch where no field has its default, TUN and DNS included.
model::VorneConfig Changed() {
  // With default values here, a write that reset some other field to its default would go
  // unnoticed. The changed TUN, DNS, rule and hosts values extend this to the nested parts.
  return model::copyWith(model::VorneConfig{}, [](model::VorneConfig& c) {
    c.mixedPort = 9000;
    c.mode = model::Mode::global;
    c.allowLan = true;
    c.logLevel = model::LogLevel::debug;
    c.ipv6 = true;
    c.findProcessMode = model::FindProcessMode::always;
    c.keepAliveInterval = 12;
    c.unifiedDelay = false;
    c.tcpConcurrent = false;
    c.tun.enable = true;
    c.tun.device = "tun9";
    c.tun.routeAddress = {"10.0.0.0/8"};
    c.dns.enable = false;
    c.dns.nameserver = {"9.9.9.9"};
    c.geodataLoader = model::GeodataLoader::standard;
    c.rule = {"MATCH,DIRECT"};
    c.globalUa = "x/1";
    c.externalController = model::ExternalControllerStatus::open;
    c.hosts.Set("a.test", "1.2.3.4");
  });
}

// Every row's write changes its one engine key and nothing else, and shows what it wrote.
TEST(GeneralWrites, EachRowReplacesOnlyItsField) {
  using V = model::VorneConfig;
  // The key is the field's name in the config's JSON, which differs from the C++ member name;
  // written is the JSON value expected under it, with null meaning that the field was cleared.
  struct Row {
    std::string key;
    std::function<V(const V&)> write;
    Json written;
  };
  // Each value differs from the one in Changed(), or the set of changed keys would be empty: the
  // interval goes from 12 to 1, the port from 9000 to 1024, and ipv6 from true to false. A new row
  // must keep to this.
  const std::vector<Row> rows = {
      {"log-level", [](const V& c) { return withLogLevel(c, model::LogLevel::silent); }, "silent"},
      {"global-ua", [](const V& c) { return withGlobalUa(c, "y/2"); }, "y/2"},
      {"global-ua", [](const V& c) { return withGlobalUa(c, std::nullopt); }, nullptr},
      {"keep-alive-interval", [](const V& c) { return withKeepAliveInterval(c, 1); }, 1},
      {"mixed-port", [](const V& c) { return withMixedPort(c, 1024); }, 1024},
      {"ipv6", [](const V& c) { return withSwitch(c, GeneralSwitch::ipv6, false); }, false},
      {"allow-lan", [](const V& c) { return withSwitch(c, GeneralSwitch::allowLan, false); }, false},
      {"unified-delay", [](const V& c) { return withSwitch(c, GeneralSwitch::unifiedDelay, true); },
       true},
      {"find-process-mode",
       [](const V& c) { return withSwitch(c, GeneralSwitch::findProcessMode, false); }, "off"},
      {"tcp-concurrent", [](const V& c) { return withSwitch(c, GeneralSwitch::tcpConcurrent, true); },
       true},
      {"geodata-loader",
       [](const V& c) { return withSwitch(c, GeneralSwitch::geodataLoader, true); },
       "memconservative"},
      {"external-controller",
       [](const V& c) { return withSwitch(c, GeneralSwitch::externalController, false); }, ""},
  };
  const V before = Changed();
  const Json json = before.toJson();
  for (const auto& row : rows) {
    const Json after = row.write(before).toJson();
    // Comparing with a set of exactly one key catches both a write that did nothing and one that
    // changed a second field.
    EXPECT_EQ(ChangedKeys(json, after), std::set<std::string>{row.key}) << row.key;
    // A cleared user agent may be left out of the JSON or written as null; both are accepted.
    if (row.written.is_null())
      EXPECT_TRUE(!after.contains(row.key) || after[row.key].is_null()) << after[row.key];
    else
      EXPECT_EQ(after[row.key], row.written) << row.key;
  }
  // The switch mappings both ways.
  for (auto s : {GeneralSwitch::ipv6, GeneralSwitch::allowLan, GeneralSwitch::unifiedDelay,
                 GeneralSwitch::findProcessMode, GeneralSwitch::tcpConcurrent,
                 GeneralSwitch::geodataLoader, GeneralSwitch::externalController})
    for (bool on : {true, false}) EXPECT_EQ(switchState(withSwitch(before, s, on), s), on);
  // In the JSON the open controller appears as a host and port, not as the name of the enum value.
  EXPECT_EQ(withSwitch(before, GeneralSwitch::externalController, true).toJson()["external-controller"],
            "127.0.0.1:9090");
}

TEST(GeneralWrites, AppThemeAndLanguageRowsReplaceOnlyTheirField) {
  model::AppSettingProps app;
  app.locale = "ja";
  app.testUrl = "http://t.test";
  const std::vector<std::pair<std::string, AppSwitch>> switches = {
      {"minimizeOnExit", AppSwitch::minimizeOnExit},
      {"autoLaunch", AppSwitch::autoLaunch},
      {"silentLaunch", AppSwitch::silentLaunch},
      {"autoRun", AppSwitch::autoRun},
      {"openLogs", AppSwitch::openLogs},
      {"closeConnections", AppSwitch::closeConnections},
      {"onlyStatisticsProxy", AppSwitch::onlyStatisticsProxy},
      {"autoCheckUpdate", AppSwitch::autoCheckUpdate}};
  const Json json = app.toJson();
  for (const auto& [key, row] : switches) {
    // Flipping the current state guarantees a change whatever the row's default is, where a fixed
    // true or false might write the value already there.
    const bool flipped = !switchState(app, row);
    const auto after = withSwitch(app, row, flipped);
    EXPECT_EQ(ChangedKeys(json, after.toJson()), std::set<std::string>{key});
    EXPECT_EQ(switchState(after, row), flipped) << key;
    // Reading back through switchState cannot reveal a row mapped to the wrong member, because it
    // uses the same AppField as the write. The JSON key is named independently in the table, so
    // this line and the key comparison can.
    EXPECT_EQ(after.toJson()[key], flipped) << key;
  }
  EXPECT_EQ(ChangedKeys(json, withTestUrl(app, "ftp://x").toJson()), std::set<std::string>{"testUrl"});
  EXPECT_EQ(ChangedKeys(json, withLocale(app, "zh_CN").toJson()), std::set<std::string>{"locale"});
  EXPECT_EQ(withLocale(app, std::nullopt).locale, std::nullopt);

  const model::ThemeProps theme = model::defaultThemeProps();
  const Json t = theme.toJson();
  // This and the next two comparisons rely on the default theme having another mode, a primary
  // colour and pure black off. If a default came to equal the value written here, no key would
  // change and the test would fail.
  EXPECT_EQ(ChangedKeys(t, withThemeMode(theme, model::ThemeMode::system).toJson()),
            std::set<std::string>{"themeMode"});
  EXPECT_EQ(ChangedKeys(t, withPrimaryColor(theme, std::nullopt).toJson()),
            std::set<std::string>{"primaryColor"});
  EXPECT_EQ(ChangedKeys(t, withPureBlack(theme, true).toJson()), std::set<std::string>{"pureBlack"});
  // The colour is held in 64 bits, so an opaque ARGB value, which is above the signed 32-bit
  // maximum, must come back as the same positive number.
  EXPECT_EQ(withPrimaryColor(theme, 0xFF9C27B0).primaryColor, 0xFF9C27B0);
}

}  // namespace
}  // namespace veyra::app::screens
