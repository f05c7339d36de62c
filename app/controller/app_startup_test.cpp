/*
 * Tests the start-up code with real files, a real lock and a scripted engine link. The geo file
 * and window tests call the free functions directly. The lock test forks a child that holds the
 * lock while the parent runs the entry. The StartupLink tests start an AppStartup coroutine and
 * answer its engine requests one by one, or replace its hooks, with the exit step recording the
 * status instead of ending the process.
 */
#include "app/controller/app_startup.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>

#include "app/controller/link_test_fixture.h"
#include "app/controller/testing/recording_controller.h"

namespace veyra::app::controller {
namespace {

namespace fs = std::filesystem;

// Records the names asked for, which shows which files were thought missing. The content contains
// the name, so a mixed-up copy would be noticed.
AssetReader FakeAssets(std::vector<std::string>* asked) {
  return [asked](std::string_view name) -> std::optional<QByteArray> {
    asked->emplace_back(name);
    return QByteArray("asset ") + QByteArray(name.data(), qsizetype(name.size()));
  };
}

// A file that cannot be opened reads as an empty string.
std::string Slurp(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(GeoFiles, OnlyMissingFilesAreCopiedAndAFailureIsReported) {
  QTemporaryDir dir;
  const fs::path home = fs::path(dir.path().toStdString()) / "home";
  fs::create_directories(home);
  // Already in place, so it must be neither asked for nor overwritten.
  std::ofstream(home / "GeoIP.dat") << "mine";
  std::vector<std::string> asked;
  ASSERT_TRUE(copyGeoFiles(home.string(), FakeAssets(&asked)));
  EXPECT_EQ(asked, (std::vector<std::string>{"geoip.nimbdb", "GeoSite.dat", "ASN.mmdb"}));
  EXPECT_EQ(Slurp(home / "GeoIP.dat"), "mine");
  EXPECT_EQ(Slurp(home / "ASN.mmdb"), "asset ASN.mmdb");

  std::vector<std::string> lines;
  model::SetAppLogSink([&](const model::Log& l) { lines.push_back(l.payload.value_or("")); });
  const fs::path other = fs::path(dir.path().toStdString()) / "a" / "b";  // made with parents
  bool ok = copyGeoFiles(other.string(), [](std::string_view name) -> std::optional<QByteArray> {
    // The third name in kGeoFiles fails. The two before it are copied first and stay, which is why
    // GeoIP.dat exists afterwards and GeoSite.dat does not.
    if (name == "GeoSite.dat") return std::nullopt;
    return QByteArray("x");
  });
  // The sink captures the local vector by reference, so it is removed before that goes out of
  // scope.
  model::SetAppLogSink(nullptr);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(fs::exists(other / "GeoIP.dat"));
  EXPECT_FALSE(fs::exists(other / "GeoSite.dat"));
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("assets/data/GeoSite.dat"), std::string::npos) << lines.back();
}

TEST(WindowOptions, SizeAndTitleBarByPlatform) {
  auto mac10 = windowOptionsFor(10, true);
  EXPECT_FALSE(mac10.hideTitleBar);
  // 11 is the first macOS version to pass the "greater than 10" test; the same number without the
  // macOS flag keeps the title bar.
  EXPECT_TRUE(windowOptionsFor(11, true).hideTitleBar);
  EXPECT_FALSE(windowOptionsFor(6, false).hideTitleBar);
  EXPECT_FALSE(windowOptionsFor(11, false).hideTitleBar);
  EXPECT_EQ(std::tuple(mac10.width, mac10.height, mac10.minWidth, mac10.minHeight),
            std::tuple(420, 700, 380, 500));
  EXPECT_FALSE(mac10.resizable);
  EXPECT_TRUE(mac10.preventClose);
}

// Keeps the options of each setUp call, so that an empty list proves the window step was not
// reached.
class RecordingWindow final : public WindowSetup {
 public:
  QCoro::Task<> setUp(WindowOptions options) override {
    setups.push_back(options);
    co_return;
  }
  std::vector<WindowOptions> setups;
};

TEST(SingleInstance, ASecondInstanceExitsZeroWhileAnotherProcessHoldsTheLock) {
  QTemporaryDir dir;
  const std::string home = dir.path().toStdString() + "/fresh/home";  // made before the lock
  ASSERT_TRUE(ensureSingleInstance(home));
  EXPECT_TRUE(fs::exists(home + "/veyra.lock"));
  // Released before the fork: a flock belongs to the open file description, which the child would
  // share, and its own attempt on a second description would then fail.
  releaseSingleInstance();

  // Another process takes the lock and keeps it until told.
  int ready[2], go[2];
  // One pipe lets the child report its result and the other lets the parent tell it when to leave.
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    char c = ensureSingleInstance(home) ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    (void)!read(go[0], &c, 1);
    // _exit skips the destructors and exit handlers copied from the parent, among them the one
    // that would remove the temporary directory.
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has tried the lock, so the entry below cannot run ahead of it.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  testing::StateFixture f;
  RecordingWindow window;
  std::vector<int> exits;
  int forwarded = 0;
  bool mainWindow = false;
  AppEntry entry;
  entry.home = home;
  entry.window = &window;
  entry.onAlreadyRunning = [&] { ++forwarded; };
  entry.runMainWindow = [&] { mainWindow = true; };
  // This exit returns, so the entry must stop by itself with false after asking for status 0.
  entry.exit = [&](int status) { exits.push_back(status); };
  EXPECT_FALSE(QCoro::waitFor(runAppEntry(f.state, entry)));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(forwarded, 1);
  // The lock is tried before the window is set up, so neither the window nor the main window may
  // be touched.
  EXPECT_TRUE(window.setups.empty());
  EXPECT_FALSE(mainWindow);

  (void)!write(go[1], "x", 1);
  int status = 0;
  // The child's lock goes when the process ends; without this wait the next entry could still find
  // it taken.
  waitpid(child, &status, 0);
  // runAppEntry takes the entry by value, so the same object can be passed a second time.
  EXPECT_TRUE(QCoro::waitFor(runAppEntry(f.state, entry)));  // the first is gone
  EXPECT_EQ(window.setups.size(), 1u);
  EXPECT_TRUE(mainWindow);
  EXPECT_TRUE(f.state.config().patchVorneConfig.ipv6 || !entry.store);
  releaseSingleInstance();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

class StartupLink : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    home = dir.path().toStdString() + "/home";
    Start();
  }
  // The next action read, answered with `answer`.
  std::string Answer(const Json& answer) {
    // An empty string means that no read turned up, so the comparison in the test fails instead of
    // a missing value being used.
    auto read = control.TakeRead();
    if (!read) return "";
    control.Reply(*read, answer);
    return (*read)["action"]["method"];
  }
  QTemporaryDir dir;
  std::string home;
  testing::StateFixture f;
};

TEST_F(StartupLink, AFreshEngineGetsStateGeoFilesAndInitOnceAnInitialisedOneOnlyTheApply) {
  CoreHandler core(*service);
  std::vector<std::string> asked;
  std::vector<int> exits;
  InitAppSteps steps;
  steps.assets = FakeAssets(&asked);
  steps.exit = [&](int s) { exits.push_back(s); };
  AppStartup startup(f.state, core, home, steps);

  // The task runs up to its first engine request and waits there, so the replies below drive it
  // step by step.
  auto task = startup.initCore();
  EXPECT_EQ(Answer(false), "getIsInit");
  EXPECT_EQ(Answer(true), "setState");
  // Taken by hand rather than through Answer, so that the files can be checked while the engine's
  // initialisation is still unanswered.
  auto init = control.TakeRead();
  ASSERT_TRUE(init);
  EXPECT_EQ((*init)["action"]["method"], "initVorne");
  EXPECT_EQ((*init)["action"]["data"], home);
  EXPECT_EQ(asked.size(), 4u);  // the geo files are in place before
  EXPECT_TRUE(fs::exists(home + "/ASN.mmdb"));
  control.Reply(*init, true);
  // The task finishes only once the reply has been processed, so wait up to five seconds for it.
  testing::SpinUntil([&] { return task.isReady(); }, 5000);
  ASSERT_TRUE(task.isReady());
  EXPECT_EQ(f.controller.count("applyProfile"), 1u);

  auto again = startup.initCore();
  // Answering true marks the engine as initialised, so the only other effect may be a second
  // applyProfile.
  EXPECT_EQ(Answer(true), "getIsInit");
  testing::SpinUntil([&] { return again.isReady(); }, 5000);
  ASSERT_TRUE(again.isReady());
  EXPECT_EQ(f.controller.count("applyProfile"), 2u);
  // Looks for a setState or initVorne read left over after the second run; the first run's reads
  // were already taken.
  EXPECT_TRUE(control.None([](const Json& e) {
    return e.value("event", "") == "read" &&
           (e["action"]["method"] == "setState" || e["action"]["method"] == "initVorne");
  }));
  EXPECT_TRUE(exits.empty());
}

TEST_F(StartupLink, AFailedGeoCopyEndsTheProcessWithStatusOne) {
  CoreHandler core(*service);
  std::vector<int> exits;
  InitAppSteps steps;
  steps.assets = [](std::string_view) -> std::optional<QByteArray> { return std::nullopt; };
  steps.exit = [&](int s) { exits.push_back(s); };
  AppStartup startup(f.state, core, home, steps);
  // Needs no scripted reply: the copy fails on the first asset, before the engine is asked for
  // anything.
  EXPECT_FALSE(QCoro::waitFor(startup.initVorne()));
  EXPECT_EQ(exits, std::vector<int>{1});
}

TEST_F(StartupLink, AutoRunStartsWhenAskedElseStopsAndRechecksTheAddress) {
  CoreHandler core(*service);
  for (bool autoRun : {true, false}) {
    // A fresh fixture for each pass, hiding the member f, so a pending check from one pass cannot
    // show up in the other.
    testing::StateFixture f;
    auto settings = f.state.config().appSetting;
    settings.autoRun = autoRun;
    f.state.providers().appSettingProvider.Set(settings);
    std::vector<bool> runs;
    InitAppSteps steps;
    // A plain function that records the flag when called and returns the task of a captureless
    // coroutine, so no coroutine frame depends on the captures.
    steps.setRunning = [&runs](bool on) -> QCoro::Task<> {
      runs.push_back(on);
      return []() -> QCoro::Task<> { co_return; }();
    };
    AppStartup startup(f.state, core, home, steps);
    QCoro::waitFor(startup.autoRunOnStart());
    EXPECT_EQ(runs, std::vector<bool>{autoRun});
    // The address check is queued only on the stop path, so it must be pending exactly when
    // autoRun is false.
    EXPECT_EQ(f.state.debouncer().pending(model::DebounceTag::addCheckIpNum), !autoRun);
  }
}

}  // namespace
}  // namespace veyra::app::controller
