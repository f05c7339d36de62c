/*
 * Checks LinuxSystemProxy at three levels: the text helpers alone, the commands it issues to a
 * recording runner, and real gsettings working on a temporary keyfile. The recorded argument lists
 * show which commands run and in what order. The keyfile tests read the settings back to show that
 * a clear restores the user's values and leaves later changes by the user alone.
 */
#include <gtest/gtest.h>

#include <QStandardPaths>
#include <QTemporaryDir>
#include <filesystem>

#include "app/controller/linux_system_proxy.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_runner.h"
#include "app/model/utils.h"
#include "tests/support/ci.h"

namespace veyra::app::controller {
namespace {

using testing::Await;
using testing::RecordingRunner;

TEST(SystemProxyText, StarPatternsBecomeCidrAndListsEscapeQuotesAndBackslashes) {
  const std::pair<std::string, std::string> cases[] = {{"192.168.*", "192.168.0.0/16"},
                                                       {"10.*", "10.0.0.0/8"},
                                                       {"172.16.1.*", "172.16.1.0/24"},
                                                       {"*.local", "*.local"},
                                                       {"localhost", "localhost"},
                                                       {"a.b.*", "a.b.*"},
                                                       {"300.1.*", "300.1.*"},
                                                       {"1.2.3.4.*", "1.2.3.4.*"},
                                                       {"*", "*"},
                                                       {"192.168.0.0/16", "192.168.0.0/16"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ignoreHostOf(in), out) << in;
  // In the result a quote gains one backslash and a backslash is doubled: the C++ literal "c\\d"
  // is c\d and comes out as c\\d.
  EXPECT_EQ(gvariantStringList({"a'b", "c\\d", "e"}), R"(['a\'b', 'c\\d', 'e'])");
  // An empty list needs its type written out, since GVariant text gives no element type for a bare
  // [].
  EXPECT_EQ(gvariantStringList({}), "@as []");
}

TEST(SystemProxyCommands, GnomeSetWritesEveryKeyAndAFailingRunnerGivesFalse) {
  QTemporaryDir home;
  RecordingRunner runner;
  std::vector<std::string> logs;
  model::SetAppLogSink([&](const model::Log& l) { logs.push_back(l.payload.value_or("")); });
  LinuxSystemProxy proxy({&runner, ProxyDesktop::gnome, home.path().toStdString()});
  EXPECT_EQ(Await(proxy.setSystemProxy(7890, {"localhost", "192.168.*"})), true);
  std::vector<std::vector<std::string>> sets;
  // A write has exactly five words: gsettings, set, schema, key, value. The size is tested first,
  // so that c[1] is read only where it exists.
  for (const auto& c : runner.calls)
    if (c.size() == 5 && c[1] == "set") sets.push_back(c);
  const std::string g = "org.gnome.system.proxy";
  // The comparison is ordered. mode comes last, so the desktop switches to the manual proxy only
  // when hosts, ports and exceptions are in place.
  const std::vector<std::vector<std::string>> want = {
      {"gsettings", "set", g + ".http", "host", "'127.0.0.1'"},
      {"gsettings", "set", g + ".http", "port", "7890"},
      {"gsettings", "set", g + ".https", "host", "'127.0.0.1'"},
      {"gsettings", "set", g + ".https", "port", "7890"},
      {"gsettings", "set", g + ".socks", "host", "'127.0.0.1'"},
      {"gsettings", "set", g + ".socks", "port", "7890"},
      {"gsettings", "set", g, "ignore-hosts", "['localhost', '192.168.0.0/16']"},
      {"gsettings", "set", g, "mode", "'manual'"}};
  EXPECT_EQ(sets, want);

  runner.calls.clear();
  // From here every command exits with 1, so both the set and the clear must report false.
  runner.answer = [](const auto&) { return testing::Exited(1); };
  EXPECT_EQ(Await(proxy.setSystemProxy(7890, {})), false);
  EXPECT_EQ(Await(proxy.removeSystemProxy()), false);  // our saved settings cannot be checked
  // The log was collected from the start of the test, so the count also shows that the successful
  // set logged no such failure; the two lines come from the two failing calls.
  EXPECT_EQ(
      std::count_if(logs.begin(), logs.end(),
                    [](const std::string& l) {
                      return l.find("gsettings get org.gnome.system.proxy mode failed (exit 1)") !=
                             std::string::npos;
                    }),
      2);
  // The sink refers to the local logs vector and must be gone before the test returns.
  model::SetAppLogSink(nullptr);
}

TEST(SystemProxyCommands, TheDesktopIsKdeOnlyWhenXdgCurrentDesktopNamesIt) {
  // The variable may hold several names separated by colons, as in ubuntu:GNOME. Values that do
  // not name KDE, the empty one included, fall back to gnome.
  const std::pair<const char*, ProxyDesktop> cases[] = {{"KDE", ProxyDesktop::kde},
                                                        {"ubuntu:GNOME", ProxyDesktop::gnome},
                                                        {"X-Cinnamon", ProxyDesktop::gnome},
                                                        {"", ProxyDesktop::gnome}};
  const QByteArray saved = qgetenv("XDG_CURRENT_DESKTOP");
  for (const auto& [value, desktop] : cases) {
    qputenv("XDG_CURRENT_DESKTOP", value);
    EXPECT_EQ(detectProxyDesktop(), desktop) << value;
  }
  qputenv("XDG_CURRENT_DESKTOP", saved);
}

TEST(SystemProxyCommands, KdeWritesKioslavercThroughKwriteconfig) {
  QTemporaryDir home;
  RecordingRunner runner;
  LinuxSystemProxy proxy({&runner, ProxyDesktop::kde, home.path().toStdString()});
  EXPECT_EQ(Await(proxy.setSystemProxy(7890, {"localhost", "10.*"})), true);
  std::vector<std::vector<std::string>> writes;
  // Keeps the writes only; other commands, such as the closing dbus-send, are left out of the
  // comparison.
  for (const auto& c : runner.calls)
    if (c[0] == "kwriteconfig5") writes.push_back(c);
  // Only the key and the value differ between the expected writes; file and group are the same for
  // all five.
  auto W = [](std::string key, std::string value) {
    return std::vector<std::string>{"kwriteconfig5",  "--file", "kioslaverc",   "--group",
                                    "Proxy Settings", "--key",  std::move(key), std::move(value)};
  };
  const std::vector<std::vector<std::string>> want = {
      W("ProxyType", "1"), W("httpProxy", "http://127.0.0.1 7890"),
      W("httpsProxy", "http://127.0.0.1 7890"), W("socksProxy", "socks://127.0.0.1 7890"),
      W("NoProxyFor", "localhost,10.0.0.0/8")};
  EXPECT_EQ(writes, want);
  // The message goes out after the last write, so a receiver that reads the file again finds all
  // the new values.
  EXPECT_EQ(runner.calls.back()[0], "dbus-send");
}

// Real gsettings over a keyfile backend in a temporary XDG_CONFIG_HOME.
class GnomeSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    if (QStandardPaths::findExecutable("gsettings").isEmpty()) {
      PEER_UNAVAILABLE("gsettings is not installed (libglib2.0-bin)");
    }
    // The gsettings child processes inherit both variables. Together they put the settings into a
    // file under the temporary directory, so the tests do not touch the desktop settings of
    // whoever runs them.
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    qputenv("GSETTINGS_BACKEND", "keyfile");
    runner.passThrough = true;
  }
  // The variables belong to the whole process; left set, they would point later tests at a
  // directory that is deleted with the fixture.
  void TearDown() override {
    qunsetenv("GSETTINGS_BACKEND");
    qunsetenv("XDG_CONFIG_HOME");
  }
  // Reads through real instead of runner, so that the checks do not appear in runner.calls. Only
  // the trailing newline is removed: the answer stays in GVariant text, so a string keeps its
  // quotes, as in 'none'. A run that gives no result reads as the empty text.
  std::string Get(const std::string& schema, const std::string& key) {
    auto r = Await(real.run({"gsettings", "get", schema, key}));
    std::string out = r ? r->out : "";
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
  void Put(const std::string& schema, const std::string& key, const std::string& value) {
    auto r = Await(real.run({"gsettings", "set", schema, key, value}));
    ASSERT_TRUE(r && r->ok()) << key;
  }
  // mode, then host:port of http, https and socks.
  std::string Summary() {
    const std::string g = "org.gnome.system.proxy";
    std::string s = Get(g, "mode");
    for (const char* kind : {".http", ".https", ".socks"})
      s += " " + Get(g + kind, "host") + ":" + Get(g + kind, "port");
    return s;
  }

  QTemporaryDir config;
  QTemporaryDir home;
  RecordingRunner runner;
  ProcessRunner real;
  // Declared last because its options take the address of runner and the path of home, which must
  // exist by then.
  LinuxSystemProxy proxy{{&runner, ProxyDesktop::gnome, home.path().toStdString()}};
};

TEST_F(GnomeSettings, SetAndClearOwnOnlyOurSettingsAndGiveTheUsersBack) {
  const std::string g = "org.gnome.system.proxy";
  // Fresh: set, then stopped gives 'none' again.
  EXPECT_EQ(Await(proxy.setSystemProxy(7890, {"192.168.*", "it's", "back\\slash"})), true);
  EXPECT_EQ(Summary(), "'manual' '127.0.0.1':7890 '127.0.0.1':7890 '127.0.0.1':7890");
  // gsettings prints a string that contains a single quote within double quotes, hence "it's"
  // beside the single-quoted others.
  EXPECT_EQ(Get(g, "ignore-hosts"), R"(['192.168.0.0/16', "it's", 'back\\slash'])");
  EXPECT_EQ(Await(proxy.removeSystemProxy()), true);
  EXPECT_EQ(Get(g, "mode"), "'none'");

  // The user's own proxy survives a start with the proxy stopped, and returns after set and clear.
  Put(g, "mode", "'manual'");
  Put(g + ".http", "host", "'10.0.0.1'");
  Put(g + ".http", "port", "3128");
  Put(g, "ignore-hosts", "['corp.example']");
  const std::string users = Summary();
  // None of our settings are in place at this point, so the clear succeeds without changing
  // anything, although the mode is 'manual'.
  EXPECT_EQ(Await(proxy.removeSystemProxy()), true);
  EXPECT_EQ(Summary(), users);
  EXPECT_EQ(Await(proxy.setSystemProxy(7890, {"localhost"})), true);
  EXPECT_EQ(Await(proxy.setSystemProxy(7891, {"localhost"})), true);  // a port change
  EXPECT_EQ(Get(g + ".socks", "port"), "7891");
  EXPECT_EQ(Await(proxy.removeSystemProxy()), true);
  EXPECT_EQ(Summary(), users);
  EXPECT_EQ(Get(g, "ignore-hosts"), "['corp.example']");
  // The saved copy is gone once its values have been given back.
  EXPECT_FALSE(std::filesystem::exists(home.path().toStdString() + "/" + kSavedProxyFileName));

  // Settings the user changed while ours were set are left alone by the clear.
  EXPECT_EQ(Await(proxy.setSystemProxy(7890, {})), true);
  // One changed host is enough: the settings no longer match what was set, so the clear leaves
  // even the mode as it is and still reports success.
  Put(g + ".http", "host", "'10.0.0.2'");
  EXPECT_EQ(Await(proxy.removeSystemProxy()), true);
  EXPECT_EQ(Get(g + ".http", "host"), "'10.0.0.2'");
  EXPECT_EQ(Get(g, "mode"), "'manual'");
}

TEST_F(GnomeSettings, CallsRunOneAtATimeSoTheLastAskedStays) {
  // Both calls are started without waiting for the first to finish, so they overlap unless the
  // proxy itself queues them.
  auto set = testing::Spawn(proxy.setSystemProxy(7890, {}));
  auto clear = testing::Spawn(proxy.removeSystemProxy());
  ASSERT_TRUE(testing::SpinUntil([&] { return set->has_value() && clear->has_value(); }));
  EXPECT_EQ(**set, true);
  EXPECT_EQ(**clear, true);
  // Had the clear run first, the set would have left the mode at 'manual'.
  EXPECT_EQ(Get("org.gnome.system.proxy", "mode"), "'none'");
  // Every command of the set ran before the clear's first.
  std::size_t lastSet = 0, firstClearGet = runner.calls.size();
  for (std::size_t i = 0; i < runner.calls.size(); ++i) {
    // Writing 'manual' to mode is the last write of a set, so its index marks where the set ends.
    // Testing for "set" first keeps the indexes 3 and 4 within the five words of a write.
    if (runner.calls[i][1] == "set" && runner.calls[i][3] == "mode" &&
        runner.calls[i][4] == "'manual'")
      lastSet = i;
  }
  for (std::size_t i = lastSet + 1; i < runner.calls.size(); ++i)
    if (runner.calls[i][1] == "get") firstClearGet = std::min(firstClearGet, i);
  EXPECT_LT(lastSet, firstClearGet);
}

}  // namespace
}  // namespace veyra::app::controller
