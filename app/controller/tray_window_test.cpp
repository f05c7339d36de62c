/*
 * Exercises the tray menu, the window handler, the desktop shell, the signal and bus channel, the
 * widget dialogs and the full exit on SIGTERM. Time-based behaviour runs on a ManualClock that the
 * tests advance by hand, while work that needs the real event loop, such as signals, D-Bus and
 * dialogs, is awaited with SpinUntil and a limit. The tray smoke test starts this same binary
 * again as a child under its own X server. The last fixture adds an engine process and checks that
 * it is gone after the exit.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <csignal>

#include "app/controller/desktop_shell.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/tray_menu.h"
#include "app/controller/widget_dialogs.h"
#include "app/controller/window_handler.h"
#include "tests/support/ci.h"

namespace veyra::app::controller {
namespace {

using testing::SpinUntil;

// Flattens a menu into one line so a whole layout can be compared at once: a separator is "-", a
// checked item gets "*", and a submenu recurses inside brackets. Group G with DIRECT and a chosen
// A reads "G[DIRECT, A*]".
std::string Describe(const std::vector<TrayItem>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    if (item.kind == TrayItem::Kind::separator) {
      out += "-";
      continue;
    }
    out += item.label;
    if (item.checked) out += "*";
    if (item.kind == TrayItem::Kind::submenu) out += "[" + Describe(item.submenu) + "]";
  }
  return out;
}

// A started state with one group, so the optional parts of the menu appear. The system proxy flag
// is left at its default, which gives an unticked toggle beside the ticked TUN.
model::TrayState Running() {
  model::TrayState s;
  s.isStart = true;
  s.port = 7890;
  s.tunEnable = true;
  s.autoLaunch = true;
  s.mode = model::Mode::global;
  model::Group g;
  g.name = "G";
  g.all = {model::Proxy{"DIRECT"}, model::Proxy{"A"}};
  s.groups = {g};
  s.selectedMap.Set("G", "A");
  return s;
}

// Only four callbacks are set, so the remaining items also cover the case of an empty callback.
TEST(TrayMenu, ItemsFollowTheStateAndRunTheirActions) {
  std::vector<std::string> ran;
  TrayActions a;
  a.toggleRunning = [&] { ran.push_back("toggleRunning"); };
  a.changeMode = [&](model::Mode m) { ran.push_back("mode " + model::ToString(m)); };
  a.selectProxy = [&](const std::string& g, const std::string& p) {
    ran.push_back("select " + g + " " + p);
  };
  a.copyText = [&](const std::string& text) { ran.push_back(text); };
  model::TrayState stopped;
  stopped.port = 7890;
  EXPECT_EQ(Describe(buildTrayItems(stopped, a)),
            "Show, Start, -, Rule*, Global, Direct, -, Auto launch, "
            "Copying environment variables, -, Exit");
  const auto items = buildTrayItems(Running(), a);
  EXPECT_EQ(Describe(items),
            "Show, Stop, -, Rule, Global*, Direct, -, G[DIRECT, A*], -, TUN*, System proxy, -, "
            "Auto launch*, Copying environment variables, -, Exit");
  // Separators are the only items built as disabled.
  for (const auto& item : items) EXPECT_EQ(item.disabled, item.kind == TrayItem::Kind::separator);
  // Positions count separators too: 1 is Stop, 5 is Direct, 7 is the group G, whose entry 0 is
  // DIRECT, and 13 is the copy item.
  items[1].action();
  items[5].action();
  items[7].submenu[0].action();
  items[13].action();
  items[0].action();  // no show action given: nothing
  const std::vector<std::string> want = {"toggleRunning", "mode Mode.direct", "select G DIRECT",
                                         "export all_proxy=http://127.0.0.1:7890"};
  EXPECT_EQ(ran, want);
}

TEST(TrayMenu, TheIconIsThePngAssetWhenPresent) {
  SystemTray tray(VEYRA_TRAY_ICON);
  // This pixel tells the asset from the drawn fallback. That one is 22 px wide with a circle of
  // radius 9 around (11, 11), and QIcon does not scale it up, so (16, 2) would be about 10 px from
  // the centre and transparent.
  const QImage image = tray.icon().icon().pixmap(32, 32).toImage();
  EXPECT_EQ(image.pixelColor(16, 2), QColor(0x33, 0x66, 0xcc));
  EXPECT_EQ(image.pixelColor(0, 0).alpha(), 0);
}

TEST(TrayMenu, TheQMenuMirrorsTheItemsAndAChosenTickKeepsTheStatesMark) {
  // The path does not exist, so the icon checked below is the drawn one.
  SystemTray tray("/nonexistent.png");
  int runs = 0, after = 0;
  tray.afterAction = [&] { ++after; };
  TrayActions a;
  a.toggleAutoLaunch = [&] { ++runs; };
  tray.setMenu(buildTrayItems(Running(), a));
  EXPECT_EQ(tray.icon().toolTip(), "Quillan");
  EXPECT_FALSE(tray.icon().icon().isNull());
  QMenu* menu = tray.menu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(tray.icon().contextMenu(), menu);
  const auto actions = menu->actions();
  // Qt counts separators and the submenu entry as actions, so the positions match those of the
  // item list: three fixed blocks, the group and the running-only toggles give 16.
  ASSERT_EQ(actions.size(), 16);
  EXPECT_TRUE(actions[2]->isSeparator());
  ASSERT_NE(actions[7]->menu(), nullptr);
  EXPECT_EQ(actions[7]->text(), "G");
  EXPECT_TRUE(actions[7]->menu()->actions()[1]->isChecked());
  QAction* autoLaunch = actions[12];
  EXPECT_EQ(autoLaunch->text(), "Auto launch");
  autoLaunch->trigger();  // Qt flips the tick; the state has not changed yet
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(after, 1);
  // The item was built checked and Qt's trigger unticked it; the handler put the mark back,
  // although no new menu was set.
  EXPECT_TRUE(autoLaunch->isChecked());
}

TEST(Window, CloseIsReportedNotDoneAndHideMinimisesWithoutATray) {
  ManualClock clock;
  Debouncer debouncer(clock);
  RenderPause pause(debouncer, {});
  QQuickWindow window;
  bool tray = false;
  // The handler asks through this callback, so flipping the local flag later changes what the same
  // handler does on the next hide.
  WindowHandler handler(&window, pause, [&] { return tray; });
  std::vector<std::string> events;
  handler.onEvent = [&](std::string_view e) { events.emplace_back(e); };
  ASSERT_TRUE(testing::AwaitVoid(handler.showWindow()));
  EXPECT_TRUE(window.isVisible());
  window.close();
  // The close request is refused and only reported as an event, which leaves the decision to
  // whoever listens.
  EXPECT_TRUE(window.isVisible());
  EXPECT_NE(std::find(events.begin(), events.end(), "close"), events.end());
  ASSERT_TRUE(testing::AwaitVoid(handler.hideMainWindow()));
  // With no tray the window is minimised, which still counts as visible for Qt; the later hide
  // with a tray makes it invisible.
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
  ASSERT_TRUE(testing::AwaitVoid(handler.showWindow()));
  EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
  tray = true;
  ASSERT_TRUE(testing::AwaitVoid(handler.hideMainWindow()));
  EXPECT_FALSE(window.isVisible());
  window.setGeometry(10, 20, 300, 400);
  const auto bounds = handler.bounds();
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->left, 10);
  EXPECT_EQ(bounds->height, 400);
}

TEST(Window, TheSetUpSizesTheWindowWithoutShowingIt) {
  QQuickWindow window;
  QuickWindowSetup setup(&window);
  WindowOptions fixed;
  ASSERT_TRUE(testing::AwaitVoid(setup.setUp(fixed)));
  // The default options are not resizable, so the minimum and maximum both equal the size and pin
  // it.
  EXPECT_EQ(window.size(), QSize(420, 700));
  EXPECT_EQ(window.minimumSize(), QSize(420, 700));
  EXPECT_EQ(window.maximumSize(), QSize(420, 700));
  EXPECT_FALSE(window.isVisible());
  QQuickWindow other;
  QuickWindowSetup resizable(&other);
  WindowOptions free;
  free.resizable = true;
  ASSERT_TRUE(testing::AwaitVoid(resizable.setUp(free)));
  // A resizable window gets a smaller minimum than its initial size, 380 by 500 against 420 by
  // 700.
  EXPECT_EQ(other.minimumSize(), QSize(380, 500));
}

// Gives the shell tests a real state and controller, with hiding, exiting and saving replaced by
// counters and a list.
class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    state.setConfig(model::Config{});
    state.setAppState(model::InitialAppState(1000, 12));
    ControllerDeps deps;
    // The body does not suspend, so the captured pointer is read while the closure is certainly
    // alive.
    deps.hideWindow = [this]() -> QCoro::Task<> {
      ++hides;
      co_return;
    };
    // Recording the status instead of exiting keeps the test process running.
    deps.exitProcess = [this](int status) { exits.push_back(status); };
    controller = std::make_unique<AppController>(state, std::move(deps));
    controller->onSavePreferences = [this] { ++saves; };
  }
  // The declaration order matters: the state refers to the clock and the controller to the state,
  // so destruction in reverse order removes each user before what it uses.
  ManualClock clock;
  GlobalState state{clock, []() -> QCoro::Task<bool> { co_return true; }};
  std::unique_ptr<AppController> controller;
  QQuickWindow window;
  int hides = 0, saves = 0;
  std::vector<int> exits;
};

TEST_F(Shell, MovesAndResizesWriteOnlyTheirHalfOfTheGeometry) {
  WindowHandler handler(&window, state.renderPause(), [] { return true; });
  DesktopShell shell({&state, controller.get(), nullptr, nullptr, &handler, nullptr, {}});
  auto& setting = state.providers().windowSettingProvider;
  window.setGeometry(10, 20, 300, 400);
  shell.onWindowEvent("moved");
  EXPECT_EQ(setting.Read().left, 10);
  EXPECT_EQ(setting.Read().top, 20);
  // The window is 300 wide by now, yet the stored width is still the earlier 410, because a move
  // writes left and top only.
  EXPECT_EQ(setting.Read().width, 410);  // kept
  // Position and size both change here, so the check on left below would see 50 if a resize also
  // wrote the position.
  window.setGeometry(50, 60, 500, 600);
  shell.onWindowEvent("resized");
  EXPECT_EQ(setting.Read().width, 500);
  EXPECT_EQ(setting.Read().height, 600);
  EXPECT_EQ(setting.Read().left, 10);  // kept
}

// Follows the close event to the hide callback and then measures when preferences are saved.
TEST_F(Shell, CloseWithMinimizeOnExitHidesAndTwoMinimisesSaveOnce) {
  DesktopShell shell({&state, controller.get(), nullptr, nullptr, nullptr, nullptr, {}});
  shell.onWindowEvent("close");
  SpinUntil([&] { return hides == 1; }, 2000);
  EXPECT_EQ(hides, 1);
  clock.Advance(Millis(300));
  shell.onWindowEvent("minimize");
  // The delay counts from the latest event. Had it counted 600 ms from the close, it would have
  // ended 300 ms after the minimise, inside this step of 599 ms.
  clock.Advance(Millis(599));
  EXPECT_EQ(saves, 0);
  clock.Advance(Millis(1));
  EXPECT_EQ(saves, 1);
  // A long further wait shows that the earlier event left no second save pending.
  clock.Advance(Millis(5000));
  EXPECT_EQ(saves, 1);
  EXPECT_TRUE(exits.empty());
}

TEST_F(Shell, TheTrayFollowsTheStateAndAChosenItemArmsTheRenderPause) {
  model::TrayState current;
  current.port = 7890;
  // Reads the local state through the callback, which stands in for the app's own derived tray
  // state.
  Derived<model::TrayState> trayState([&] { return current; });
  SystemTray tray("");
  std::vector<std::string> copied;
  DesktopShell shell({&state, controller.get(), &trayState, &tray, nullptr, nullptr,
                      [&](const std::string& text) { copied.push_back(text); }});
  // This event makes the shell build the menu and hand it to the tray.
  shell.onWindowExt("taskbarCreated");
  ASSERT_NE(tray.menu(), nullptr);
  const auto actions = tray.menu()->actions();
  // A stopped state without groups has neither the group block nor the TUN and system proxy
  // toggles, which leaves 11 entries, with Global at 4 and the copy item at 8.
  ASSERT_EQ(actions.size(), 11);
  EXPECT_EQ(actions[1]->text(), "Start");
  actions[4]->trigger();  // Global
  EXPECT_EQ(state.config().patchVorneConfig.mode, model::Mode::global);
  actions[8]->trigger();  // copy
  EXPECT_EQ(copied, std::vector<std::string>{"export all_proxy=http://127.0.0.1:7890"});
  // Rendering resumed and paused again 5 s after the choice.
  EXPECT_FALSE(state.renderPause().renderPaused());
  // The choice resumed rendering and started the quiet period, so only letting it run out brings
  // the pause back.
  clock.Advance(RenderPause::kQuiet);
  EXPECT_TRUE(state.renderPause().renderPaused());
}

TEST(WindowExt, SigtermAsksForTheFullExit) {
  // The channel must exist before the signal is raised, since an unhandled SIGTERM would end the
  // test process.
  WindowExtChannel channel;
  std::vector<std::string> calls;
  channel.onCall = [&](std::string_view m) { calls.emplace_back(m); };
  ::raise(SIGTERM);
  SpinUntil([&] { return !calls.empty(); }, 5000);
  EXPECT_EQ(calls, std::vector<std::string>{"shouldTerminate"});
  ::raise(SIGHUP);
  // SIGHUP is caught by the channel as well and adds exactly one call.
  SpinUntil([&] { return calls.size() == 2; }, 5000);
  EXPECT_EQ(calls.size(), 2u);
}

// Runs a private session bus, so the result does not depend on the desktop's own bus or tray host.
TEST(WindowExt, ATrayHostAppearingOnTheBusRebuildsTheTray) {
  const QString daemon = QStandardPaths::findExecutable("dbus-daemon");
  if (daemon.isEmpty()) PEER_UNAVAILABLE("dbus-daemon is not installed");
  QProcess bus;
  // Without forking, the daemon stays the direct child that terminate() reaches, and it prints its
  // address on standard output, where readLine picks it up.
  bus.start(daemon, {"--session", "--nofork", "--nopidfile", "--print-address=1"});
  ASSERT_TRUE(bus.waitForStarted(5000));
  ASSERT_TRUE(SpinUntil([&] { return bus.canReadLine(); }, 10000)) << "dbus-daemon gave no address";
  const QString address = QString::fromUtf8(bus.readLine()).trimmed();
  {
    // Two connections play the two sides, one watching and one owning the tray host's name. The
    // scope ends the channel and both handles before the named connections are dropped.
    QDBusConnection ours = QDBusConnection::connectToBus(address, "veyra-ext-test");
    QDBusConnection host = QDBusConnection::connectToBus(address, "veyra-ext-host");
    ASSERT_TRUE(ours.isConnected() && host.isConnected());
    WindowExtChannel channel(ours);
    std::vector<std::string> calls;
    channel.onCall = [&](std::string_view m) { calls.emplace_back(m); };
    // A round trip on our connection: the bus has taken the watch's match rule before the host
    // registers (the rule is sent without waiting, so a busy bus could see the host first).
    ours.interface()->isServiceRegistered("org.freedesktop.DBus");
    ASSERT_TRUE(host.registerService("org.kde.StatusNotifierWatcher"));
    // Waits for the first call before the name is released, so that the two registrations are seen
    // as separate events.
    SpinUntil([&] { return !calls.empty(); }, 5000);
    host.unregisterService("org.kde.StatusNotifierWatcher");
    ASSERT_TRUE(host.registerService("org.kde.StatusNotifierWatcher"));  // the host restarted
    SpinUntil([&] { return calls.size() == 2; }, 5000);
    EXPECT_EQ(calls, (std::vector<std::string>{"taskbarCreated", "taskbarCreated"}));
  }
  QDBusConnection::disconnectFromBus("veyra-ext-test");
  QDBusConnection::disconnectFromBus("veyra-ext-host");
  bus.terminate();
  bus.waitForFinished(5000);
}

// The tray on a real X server with a tray host: this binary again, on the xcb platform.
TEST(TraySmoke, TheIconIsEmbeddedByATrayHost) {
  const QString xvfb = QStandardPaths::findExecutable("Xvfb");
  const QString trayer = QStandardPaths::findExecutable("trayer");
  if (xvfb.isEmpty() || trayer.isEmpty()) PEER_UNAVAILABLE("Xvfb or trayer is not installed");
  QProcess server;
  // The server picks a free display number and writes it to descriptor 1. Printed as "99", it
  // becomes the display ":99" below.
  server.start(xvfb, {"-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"});
  ASSERT_TRUE(server.waitForStarted(5000));
  ASSERT_TRUE(SpinUntil([&] { return server.canReadLine(); }, 10000)) << "Xvfb gave no display";
  const QString display = ":" + QString::fromUtf8(server.readLine()).trimmed();
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("DISPLAY", display);
  QProcess host;
  // Takes a copy of the environment as it is now, so the variables added later reach only the
  // child.
  host.setProcessEnvironment(env);
  host.start(trayer, {"--edge", "top", "--widthtype", "pixel", "--width", "100"});
  ASSERT_TRUE(host.waitForStarted(5000));
  QProcess child;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("VEYRA_TRAY_CHILD", "1");
  // libdbus keeps the buffers of its session connection to the end of the process.
  env.insert("LSAN_OPTIONS", "suppressions=" VEYRA_LSAN_DBUS);
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  // The filter restricts the child to its single test, so it does not start another server and
  // child of its own.
  child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=TraySmokeChild.*"});
  ASSERT_TRUE(child.waitForStarted(5000));
  SpinUntil([&] { return child.state() == QProcess::NotRunning; }, 30000);
  const std::string out = child.readAll().toStdString();
  EXPECT_EQ(child.exitCode(), 0) << out;
  // The exit code alone is not enough: a skipped test also ends with 0, but it is not counted as
  // passed.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  // The tray host goes before the server whose display it uses.
  host.terminate();
  host.waitForFinished(5000);
  server.terminate();
  server.waitForFinished(5000);
}

TEST(TraySmokeChild, ShowsTheIconWithItsMenu) {
  // An ordinary run of the binary has no prepared display, so this test works only when the parent
  // has set the variable.
  if (qEnvironmentVariableIsEmpty("VEYRA_TRAY_CHILD")) GTEST_SKIP() << "run by TraySmoke";
  // The host was started just before the child and may not have claimed the tray yet, so its
  // arrival is polled.
  ASSERT_TRUE(SpinUntil([] { return SystemTray::available(); }, 10000)) << "no tray host";
  SystemTray tray("");
  tray.setMenu(buildTrayItems(model::TrayState{}, TrayActions{}));
  EXPECT_TRUE(tray.icon().isVisible());
  // Visibility only says that show() was called. A valid geometry needs the host to have placed
  // the icon, which takes a while.
  EXPECT_TRUE(SpinUntil([&] { return tray.icon().geometry().isValid(); }, 10000));
  EXPECT_EQ(tray.menu()->actions().size(), 11);
}

}  // namespace
}  // namespace veyra::app::controller

namespace veyra::app::controller {
namespace {

// Finds the visible top-level widget of type W, polling because a dialog may appear only once the
// event loop runs. Returns null after 5 s; with several matches the last one wins.
template <class W>
W* Open() {
  W* found = nullptr;
  SpinUntil(
      [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
          if (auto* d = qobject_cast<W*>(w); d && d->isVisible()) found = d;
        return found != nullptr;
      },
      5000);
  return found;
}

TEST(WidgetDialogs, TheSaveDialogAnswersThePickedPathOrNone) {
  WidgetSaveFileDialog save;
  // The coroutine is started but not awaited, which leaves the test free to operate the dialog
  // while the save is pending.
  auto picked = testing::Spawn(save.saveFile("Quillan_2024-01-02.log"));
  QFileDialog* dialog = Open<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
  const QString target = QDir::tempPath() + "/Quillan_2024-01-02.log";
  dialog->selectFile(target);
  // QFileDialog makes accept() protected while QDialog has it public. The call is virtual, so the
  // file dialog's own version still runs.
  static_cast<QDialog*>(dialog)->accept();
  ASSERT_TRUE(SpinUntil([&] { return picked->has_value(); }, 5000));
  EXPECT_EQ(**picked, target.toStdString());

  auto cancelled = testing::Spawn(save.saveFile("x.log"));
  // The accepted dialog is hidden by now, so the visibility check keeps the search from returning
  // it again.
  dialog = Open<QFileDialog>();
  ASSERT_NE(dialog, nullptr);
  dialog->reject();
  ASSERT_TRUE(SpinUntil([&] { return cancelled->has_value(); }, 5000));
  // The outer optional says that the coroutine has finished, the inner one holds the answer;
  // cancelling gives a finished call without a path.
  EXPECT_EQ(**cancelled, std::nullopt);
}

TEST(WidgetDialogs, TheModernDialogShowsItsTextsUntilClosed) {
  WidgetModernDialog modern;
  // The dialog is passed as a parameter, not captured: the closure is a temporary that dies while
  // the coroutine is suspended, whereas parameters live in its frame.
  auto shown = testing::Spawn([](WidgetModernDialog& m) -> QCoro::Task<bool> {
    co_await m.showModernDialog(U'\uE03A', "系统时间提示", "the message");
    co_return true;
  }(modern));
  QMessageBox* box = Open<QMessageBox>();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->windowTitle().toStdString(), "系统时间提示");
  EXPECT_EQ(box->text(), "the message");
  // The call must still be waiting while the box is open; only accept() lets it finish.
  EXPECT_FALSE(shown->has_value());
  box->accept();
  EXPECT_TRUE(SpinUntil([&] { return shown->has_value(); }, 5000));
}

}  // namespace
}  // namespace veyra::app::controller

#include "app/controller/link_test_fixture.h"

namespace veyra::app::controller {
namespace {

// SIGTERM to the App over the real engine link (the fake engine answering every action).
class TerminateApp : public StateLinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    qputenv("VEYRA_FAKE_ENGINE_AUTO", "1");
    StartState(1000, 12);
    ControllerDeps deps;
    deps.core = core.get();
    deps.systemProxy = &proxy;
    deps.exitProcess = [this](int status) { exits.push_back(status); };
    controller = std::make_unique<AppController>(*state, std::move(deps));
    controller->onSavePreferences = [this] { ++saves; };
  }
  // The controller and the state go first, then the clock is moved past the time-outs while the
  // core still exists, so pending calls can end before it is destroyed.
  void TearDown() override {
    controller.reset();
    state.reset();
    // Calls the stopped engine never answered end with their time-outs.
    clock.Advance(CoreHandler::kConfigTimeout * 2);
    // The condition is never true, so this simply lets the event loop run for 30 ms.
    SpinUntil([] { return false; }, 30);
    core.reset();
    LinkTest::TearDown();
  }
  // Answers both requests with success and counts only the removals, which the exit test checks.
  struct Proxy final : SystemProxyService {
    QCoro::Task<bool> setSystemProxy(std::int64_t, std::vector<std::string>) override {
      co_return true;
    }
    QCoro::Task<bool> removeSystemProxy() override {
      ++removes;
      co_return true;
    }
    int removes = 0;
  } proxy;
  std::unique_ptr<AppController> controller;
  std::vector<int> exits;
  int saves = 0;
};

TEST_F(TerminateApp, SigtermRunsTheFullExit) {
  // The pid and the socket path are read while the engine runs, because the exit being tested
  // stops it.
  const qint64 pid = service->enginePid();
  const std::string socket = service->socketPath();
  DesktopShell shell({state.get(), controller.get(), nullptr, nullptr, nullptr, nullptr, {}});
  WindowExtChannel channel;
  // Links the two halves: the signal becomes a method name in the channel, and the shell acts on
  // it.
  channel.onCall = [&](std::string_view method) { shell.onWindowExt(method); };
  ::raise(SIGTERM);
  ASSERT_TRUE(SpinUntil([&] { return !exits.empty(); }, 20000));
  EXPECT_EQ(exits, std::vector<int>{0});
  EXPECT_EQ(proxy.removes, 1);
  EXPECT_EQ(saves, 1);
  EXPECT_FALSE(std::filesystem::exists(socket));
  // Signal 0 delivers nothing and only probes the process, so a non-zero result means that the pid
  // can no longer be reached.
  EXPECT_TRUE(SpinUntil([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 5000));
}

}  // namespace
}  // namespace veyra::app::controller
