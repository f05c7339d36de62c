#include "app/screens/main_window.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <filesystem>

#include "app/controller/link_test_fixture.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/controller/window_handler.h"
#include "app/controller/testing/fake_account.h"
#include "app/screens/logs_page_model.h"
#include "app/screens/providers_page_model.h"
#include "app/controller/app_providers.h"
#include "app/screens/dashboard_cards.h"
#include "app/screens/tools_page.h"
#include "app/screens/widgets/dialog_host.h"
#include "app/screens/widgets/screen_state.h"
#include "app/screens/widgets/theme.h"

namespace veyra::app::screens {
namespace {

using namespace controller;
namespace fs = std::filesystem;

// The listeners on every stored and derived provider, the dispatcher's and the clock's timers.
struct Counts {
  std::size_t listeners = 0, dispatcher = 0, timers = 0;
  ScreenState::LiveCounts states;
  bool operator==(const Counts&) const = default;
};

class Root : public StateLinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    StartState(420, 6);
    deps.state = state.get();
    deps.controller.core = core.get();
    deps.controller.dialogs = &dialogs;
    deps.controller.profiles.home = dir.path().toStdString();
    deps.controller.account = &account;
    deps.controller.exitProcess = [this](int status) { steps.push_back("exit " + std::to_string(status)); };
    deps.dispatcher = &dispatcher;
    deps.links = &links;
    deps.connectivity = [this](std::function<void(ConnectivityWatcher::Kinds)> onEvent) {
      emitConnectivity = std::move(onEvent);
      ++subscriptions;
      return std::function<void()>([this] { --subscriptions; });
    };
    deps.autoUpdateProfiles = [this]() -> QCoro::Task<> {
      ++profileUpdates;
      if (holdProfiles) co_await Sleep(clock, Millis(5000));
    };
    deps.initApp = [this]() -> QCoro::Task<> {
      ++initApps;
      co_return;
    };
  }
  void TearDown() override {
    // Calls nobody answered end with their time-outs while the controller still exists.
    for (int i = 0; i < 8; ++i) {
      clock.Advance(Millis(6000));
      testing::SpinUntil([] { return false; }, 20);
    }
    window.reset();
    main.reset();
    state.reset();
    clock.Advance(CoreHandler::kConfigTimeout * 2);
    testing::SpinUntil([] { return false; }, 30);
    core.reset();
    LinkTest::TearDown();
  }
  Counts Count() {
    Counts c;
    state->providers().ForEach([&](auto& p) { c.listeners += p.listenerCount(); });
    c.dispatcher = dispatcher.listenerCount();
    c.timers = clock.PendingTimers();
    c.states = ScreenState::liveCounts();
    return c;
  }
  void Make() {
    main = std::make_unique<MainWindow>(deps);
    main->controller().onSavePreferences = [this] {
      steps.push_back(fs::exists(service->socketPath()) ? "save, socket there" : "save");
    };
  }
  bool GetProxiesRead(int limitMs) {
    auto read = control.Take(
        [](const Json& e) {
          return e.value("event", "") == "read" && e["action"].value("method", "") == "getProxies";
        },
        limitMs);
    if (read) control.Reply(*read, (*read)["action"]["default-value"]);
    return read.has_value();
  }

  QTemporaryDir dir;
  testing::RecordingDialogs dialogs;
  controller::testing::FakeAccount account;  // signed out
  LinkListener links;
  MainWindowDeps deps;
  std::unique_ptr<MainWindow> main;
  std::unique_ptr<QQuickWindow> window;
  std::function<void(ConnectivityWatcher::Kinds)> emitConnectivity;
  std::vector<std::string> steps;
  int subscriptions = 0, profileUpdates = 0, initApps = 0;
  bool holdProfiles = false;
};

TEST_F(Root, GroupRefreshWaitsForADrawnFrameAndReArms) {
  Make();
  state->renderPause().pauseRendering();  // the window is hidden
  clock.Advance(Millis(20000));
  clock.Advance(Millis(600));
  state->renderPause().frameDrawn();  // a frame while paused counts for nothing
  clock.Advance(Millis(600));
  EXPECT_FALSE(GetProxiesRead(100));
  state->renderPause().resumeRendering();
  state->renderPause().frameDrawn();
  clock.Advance(Millis(599));
  EXPECT_FALSE(GetProxiesRead(100));
  clock.Advance(Millis(1));
  EXPECT_TRUE(GetProxiesRead(5000));
  // Re-armed: the next 20 s and frame refresh again.
  clock.Advance(Millis(20000));
  state->renderPause().frameDrawn();
  clock.Advance(Millis(600));
  EXPECT_TRUE(GetProxiesRead(5000));
}

TEST_F(Root, ProfileUpdateRunsEvery1200sAfterTheLastEnded) {
  holdProfiles = true;
  Make();
  clock.Advance(Millis(1200000));
  EXPECT_EQ(profileUpdates, 1);
  // The run takes 5 s; the next is 1200 s after its end.
  clock.Advance(Millis(5000));
  testing::SpinUntil([] { return false; }, 20);
  clock.Advance(Millis(1200000 - 1));
  EXPECT_EQ(profileUpdates, 1);
  clock.Advance(Millis(1));
  EXPECT_EQ(profileUpdates, 2);
}

TEST_F(Root, ConnectivityChangesRefreshTheLocalAddress) {
  Make();
  ASSERT_TRUE(emitConnectivity);
  // updateLocalIp clears the address first, then reads it again 300 ms later.
  int clears = 0;
  state->providers().localIpProvider.Set("10.0.0.1");
  const int h = state->providers().localIpProvider.Listen([&](const auto&, const auto& next) {
    clears += !next.has_value();
  });
  const auto checks = state->providers().checkIpNumProvider.Read();
  for (auto kinds : {ConnectivityWatcher::Kinds{"wifi"}, {"wifi"}, {"ethernet"}}) {
    emitConnectivity(kinds);
    clock.Advance(Millis(300));
    testing::SpinUntil([] { return false; }, 20);
  }
  clock.Advance(Millis(600));
  EXPECT_EQ(clears, 2);
  EXPECT_GT(state->providers().checkIpNumProvider.Read(), checks);
  EXPECT_TRUE(state->providers().localIpProvider.Read().has_value());
  state->providers().localIpProvider.Unlisten(h);
}

TEST_F(Root, DisposalRunsItsStepsInOrder) {
  Make();
  links.startAppLinksListener([](std::string) {});
  ASSERT_TRUE(fs::exists(service->socketPath()));
  auto done = testing::Spawn([](MainWindow* m) -> QCoro::Task<bool> {
    co_await m->dispose();
    co_return true;
  }(main.get()));
  // The engine's answers are defaults; its stop waits on the clock.
  for (int i = 0; i < 200 && !done->has_value(); ++i) {
    if (auto read = control.TakeRead(20)) control.Reply(*read, (*read)["action"]["default-value"]);
    clock.Advance(Millis(500));
  }
  ASSERT_TRUE(done->has_value());
  EXPECT_FALSE(links.subscribed());
  // The two timers are gone: only the link's own may remain.
  clock.Advance(Millis(1200000));
  EXPECT_EQ(profileUpdates, 0);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "save");  // after the socket file went
  EXPECT_EQ(steps.back(), "exit 0");
}

// The root wrappers of the life-cycle table: what each registers at start is gone after
// release, and the counts come back to where they were.
TEST_F(Root, WrappersRegisterAtStartAndReleaseEverything) {
  WindowExtChannel ext(QDBusConnection::sessionBus());
  deps.windowExt = &ext;
  QQuickWindow quick;
  WindowHandler handler(&quick, state->renderPause(), [] { return false; });
  deps.window = &handler;
  const Counts before = Count();
  Make();
  struct Row {
    const char* wrapper;
    std::function<bool()> registered;
  } rows[] = {
      {"window events", [&] { return static_cast<bool>(handler.onEvent); }},
      {"window_ext", [&] { return static_cast<bool>(ext.onCall); }},
      {"engine messages", [&] { return dispatcher.listenerCount() == before.dispatcher + 1; }},
      {"connectivity", [&] { return subscriptions == 1; }},
      {"providers", [&] { return Count().listeners > before.listeners; }},
  };
  for (const auto& r : rows) EXPECT_TRUE(r.registered()) << r.wrapper;
  // Creation values of the root's navigation and frame.
  EXPECT_EQ(main->root().title(), "Quillan");
  EXPECT_FALSE(main->root().hideTitleBar());
  EXPECT_EQ(main->navigation().homePageController(), nullptr);
  EXPECT_EQ(state->providers().currentPageLabelProvider.Read(), model::PageLabel::dashboard);
  main.reset();
  for (const auto& r : rows) EXPECT_FALSE(r.registered()) << r.wrapper;
  EXPECT_EQ(Count(), before);
}

// The pages' rows of the life-cycle table: what each page's state registers while open is
// given back when it closes.
TEST_F(Root, PagesGiveBackWhatTheyRegister) {
  KeyedThrottle throttle(clock);
  auto providerDeps = std::make_shared<ProviderActionsDeps>();
  providerDeps->state = state.get();
  providerDeps->core = core.get();
  struct Row {
    const char* page;
    std::function<std::unique_ptr<ScreenState>()> open;
    std::size_t listeners;
  } rows[] = {
      // The holder's log list and whether the page is current.
      {"LogsPage",
       [&] {
         LogsPageDeps d;
         d.state = state.get();
         d.throttle = &throttle;
         return std::make_unique<LogsPageModel>(d, clock);
       },
       2},
      {"ProvidersPage", [&] { return std::make_unique<ProvidersPageModel>(providerDeps, clock); },
       1},
      // The More section's items.
      {"ToolsPage", [] { return std::make_unique<ToolsPageState>(); }, 1},
      // A list made once.
      {"CommonSitesPage", [] { return std::make_unique<CommonSitesState>(); }, 0},
  };
  for (const auto& r : rows) {
    const auto before = ScreenState::liveCounts();
    auto page = r.open();
    EXPECT_EQ(page->listenerCount(), r.listeners) << r.page;
    EXPECT_EQ(ScreenState::liveCounts().states, before.states + 1) << r.page;
    page.reset();
    EXPECT_EQ(ScreenState::liveCounts(), before) << r.page;
  }
}

// The proxies screens' rows of the life-cycle table: each registers while it exists and gives
// everything back when it goes. A first pass makes the cached provider-family members.
TEST_F(Root, ProxiesScreensRegisterWhileShownAndGiveEverythingBack) {
  Make();
  model::Group g;
  g.name = "A";
  g.hidden = false;
  for (const char* n : {"a1", "a2"}) {
    model::Proxy p;
    p.name = n;
    p.type = "Shadowsocks";
    g.all.push_back(p);
  }
  state->providers().groupsProvider.Set({g});
  state->providers().currentPageLabelProvider.Set(model::PageLabel::proxies);
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  struct Row {
    const char* screen;
    const char* qml;
  } rows[] = {
      {"page", "ProxiesPage { width: 420; height: 700 }"},
      {"tab view", "ProxiesTabView { width: 420; height: 700; proxies: ProxiesModel {} }"},
      {"group grid",
       "ProxyGroupGrid { width: 420; height: 700; groupName: \"A\"\n proxies: ProxiesModel {} }"},
      {"floating button", "DelayTestButton { testAction: (done) => done() }"},
      {"list view", "ProxiesListView { width: 420; height: 700; proxies: ProxiesModel {} }"},
      {"group header",
       "ProxyGroupHeader { width: 400; height: 80; groupName: \"A\"; unfolded: true\n"
       " list: ProxiesListModel {} }"},
      {"style sheet", "ProxiesStyleSheet { width: 420 }"},
  };
  for (const auto& r : rows) {
    QQmlComponent component(&engine);
    component.setData(QByteArray("import QtQuick\nimport Veyra.Screens\n") + r.qml, QUrl());
    auto make = [&] {
      std::unique_ptr<QObject> view(component.create());
      EXPECT_TRUE(view) << r.screen << component.errorString().toStdString();
      testing::SpinUntil([] { return false; }, 30);
      return view;
    };
    make().reset();
    testing::SpinUntil([] { return false; }, 30);
    const Counts before = Count();
    auto view = make();
    if (std::string(r.screen) != "floating button")
      EXPECT_GT(ScreenState::liveCounts().listeners, before.states.listeners) << r.screen;
    view.reset();
    testing::SpinUntil([] { return false; }, 30);
    EXPECT_EQ(Count(), before) << r.screen;
  }
}

class RootWindow : public Root {
 protected:
  void Show() {
    Make();
    window = std::make_unique<QQuickWindow>();
    QuickWindowSetup setup(window.get());
    testing::Await([](QuickWindowSetup* s) -> QCoro::Task<bool> {
      co_await s->setUp(windowOptionsFor(operatingSystemMajorVersion(), false));
      co_return true;
    }(&setup));
    ASSERT_TRUE(runMainWindow(window.get(), &engine, *main));
    window->show();
  }
  // Views made by repeaters and loaders hang in the item tree only.
  QQuickItem* Find(const char* name) { return FindIn(window->contentItem(), name); }
  static QQuickItem* FindIn(QQuickItem* item, const char* name) {
    if (item->objectName() == QLatin1String(name)) return item;
    for (auto* child : item->childItems())
      if (auto* found = FindIn(child, name)) return found;
    return nullptr;
  }
  QQmlEngine engine;
};

TEST_F(RootWindow, OffscreenWindowShowsTheHomeWithTheBottomBar) {
  Show();
  EXPECT_EQ(window->title(), "Quillan");
  EXPECT_EQ(window->width(), 420);
  EXPECT_EQ(window->height(), 700);
  ASSERT_TRUE(testing::SpinUntil([&] {
    auto* bar = Find("bottomBar");
    return bar && bar->isVisible() && Find("route_home");
  }, 10000)) << Find("route_home")->isVisible() << Find("homeNavigation")->isVisible()
              << Find("homeNavigation")->height() << main->root().viewMode().toStdString();
  EXPECT_EQ(initApps, 1);
  EXPECT_TRUE(links.subscribed());
  EXPECT_FALSE(Find("route_login"));
  EXPECT_NE(main->navigation().homePageController(), nullptr);
  // The message offset follows the bar after a frame.
  ASSERT_TRUE(testing::SpinUntil([&] { return state->messageOffset.value().y() < 0; }, 5000));
  // 20 opens and closes of a sub-page frame and of a dialog leave the counts as they were.
  const Counts before = Count();
  for (int i = 0; i < 20; ++i) {
    main->root().routes()->pushRoute("logs");
    ASSERT_TRUE(testing::SpinUntil([&] { return Find("route_logs") != nullptr; }, 5000));
    ASSERT_TRUE(Find("logsPage"));
    main->root().routes()->pop();
    ASSERT_TRUE(testing::SpinUntil([&] { return Find("route_logs") == nullptr; }, 5000));
    DialogRequest* dialog = DialogHost::instance()->showMessage("tip", "message", true);
    ASSERT_TRUE(dialog);
    testing::SpinUntil([] { return false; }, 20);
    dialog->close(QVariant(false));
    ASSERT_TRUE(testing::SpinUntil([&] { return dialog->done(); }, 5000));
  }
  testing::SpinUntil([] { return false; }, 300);  // the last close's fade
  EXPECT_EQ(Count(), before);
}

// The tools, override and common-sites rows of the life-cycle table: opened as the user panel
// opens them and closed again, they leave the counts as they were.
TEST_F(RootWindow, ToolsOverrideAndSitesPagesGiveBackWhatTheyRegister) {
  Show();
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("route_home") != nullptr; }, 10000));
  testing::SpinUntil([] { return false; }, 200);
  const Counts before = Count();
  struct Row {
    const char* route;
    const char* page;
    const char* opens;  // a row of the page opened and closed too; none
  } rows[] = {{"tools", "toolsPage", "overrideItem"},
              {"tools", "toolsPage", nullptr},
              {"OtherSitePage", "commonSitesPage", nullptr}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.route);
    main->root().routes()->pushRoute(r.route);
    ASSERT_TRUE(testing::SpinUntil([&] { return Find(r.page) != nullptr; }, 5000));
    if (r.opens) {
      QMetaObject::invokeMethod(Find(r.opens), "clicked");
      ASSERT_TRUE(testing::SpinUntil([&] { return Find("overridePage") != nullptr; }, 5000));
      // The back button of the frame the page grew into.
      QQuickItem* back = nullptr;
      for (QQuickItem* up = Find("overridePage"); up && !back; up = up->parentItem())
        back = FindIn(up, "backButton");
      ASSERT_TRUE(back);
      QMetaObject::invokeMethod(back, "clicked");
      ASSERT_TRUE(testing::SpinUntil([&] { return Find("overridePage") == nullptr; }, 5000));
    }
    main->root().routes()->pop();
    ASSERT_TRUE(testing::SpinUntil([&] { return Find(r.page) == nullptr; }, 5000));
    testing::SpinUntil([] { return false; }, 100);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(Count(), before);
  }
}

// Without the account's logout port, a confirmed sign-out shows the first page and leaves
// only the sign-in route on the stack.
TEST_F(RootWindow, SignOutWithoutALogoutPortGoesBackToTheSignIn) {
  Show();
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("route_home") != nullptr; }, 10000));
  main->root().toPage(1);
  main->root().routes()->pushRoute("tools");
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("toolsPage") != nullptr; }, 5000));
  auto* tools = Find("toolsPage")->property("tools").value<ToolsPageState*>();
  ASSERT_TRUE(tools);
  tools->logout();
  ASSERT_EQ(main->root().routes()->depth(), 1u);
  EXPECT_EQ(main->root().routes()->routeAt(0), "login");
  EXPECT_EQ(state->providers().currentPageLabelProvider.Read(), model::PageLabel::dashboard);
}

// The dashboard's rows of the life-cycle table: the page, its card grid (flags false, no
// Add button, no dragged card, nothing measured), the wiggle and the start button at their
// creation values; leaving the page gives back what it registered, every time.
TEST_F(RootWindow, DashboardPageRegistersWhileShownAndReleasesEverything) {
  Show();
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("dashboardPage") != nullptr; }, 10000));
  auto* page = Find("dashboardPage");
  auto* grid = Find("cardGrid");
  ASSERT_TRUE(grid);
  auto* model = page->property("pageModel").value<QObject*>();
  ASSERT_TRUE(model);
  auto* gridState = model->property("grid").value<QObject*>();
  struct Row {
    const char* what;
    QVariant value, expected;
  } rows[] = {
      {"grid editing", gridState->property("isEditing"), false},
      {"grid dropping", gridState->property("isDropping"), false},
      {"grid dragged index", gridState->property("draggedIndex"), -1},
      {"grid add button", gridState->property("showAdd"), false},
      {"grid home offset", model->property("homeOffset"), QPointF()},
      {"wiggle", grid->property("wiggle"), 0.0},
      {"start button shown", model->property("startButton").value<QObject*>()->property("shown"),
       false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.value, r.expected) << r.what;
  // The card views with state of their own: the flip, the detection controller, the donut.
  for (const char* card : {"networkSpeedCard", "networkDetectionCard", "trafficUsageCard",
                           "tunCard", "systemProxyCard", "outboundModeCard", "intranetIpCard"})
    EXPECT_TRUE(testing::SpinUntil([&] { return Find(card) != nullptr; }, 5000)) << card;

  const ScreenState::LiveCounts shown = ScreenState::liveCounts();
  main->root().toPage(1);
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("dashboardPage") == nullptr; }, 5000));
  testing::SpinUntil([] { return false; }, 50);
  // The page shown instead registers its own: only the round trips must leave no trace.
  const ScreenState::LiveCounts gone = ScreenState::liveCounts();
  EXPECT_NE(gone, shown);
  for (int i = 0; i < 3; ++i) {
    main->root().toPage(0);
    ASSERT_TRUE(testing::SpinUntil([&] { return Find("dashboardPage") != nullptr; }, 5000));
    main->root().toPage(1);
    ASSERT_TRUE(testing::SpinUntil([&] { return Find("dashboardPage") == nullptr; }, 5000));
  }
  testing::SpinUntil([] { return false; }, 50);
  EXPECT_EQ(ScreenState::liveCounts(), gone);
}

TEST_F(RootWindow, TheSignInRouteRunsTheLoginStartUpAndStaysUntilItGoesHome) {
  int starts = 0, enters = 0;
  deps.initLoginPage = [&] { ++starts; };
  deps.enterHome = [&] {
    ++enters;
    main->root().routes()->replaceAll("home");
  };
  Show();
  ASSERT_TRUE(testing::SpinUntil([&] { return starts == 1; }, 10000));
  testing::SpinUntil([] { return false; }, 100);
  EXPECT_TRUE(Find("route_login"));
  EXPECT_TRUE(Find("loginPage"));  // the sign-in form in the frame
  EXPECT_TRUE(main->root().loginMounted());
  EXPECT_EQ(initApps, 0);
  main->root().enterHome();
  EXPECT_EQ(enters, 1);
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("route_home") && !Find("route_login"); },
                                 10000));
  EXPECT_FALSE(main->root().loginMounted());
  EXPECT_EQ(starts, 1);
}

// The proxies page is reached the way a user reaches it: the navigation's proxies item.
TEST_F(RootWindow, NavigationOpensTheProxiesPage) {
  Show();
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("destination_proxies") != nullptr; }, 10000));
  main->root().toPage(1);
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("proxiesPage") != nullptr; }, 10000));
  EXPECT_TRUE(testing::SpinUntil([&] { return Find("proxiesTabView") != nullptr; }, 5000));
  EXPECT_EQ(state->providers().currentPageLabelProvider.Read(), model::PageLabel::proxies);
}

// The memory card on the dashboard: the engine's getMemory after the first frame, the value
// with the app's own memory, forceGc on a press, and its state gone with the page.
TEST_F(RootWindow, MemoryCardAsksTheEngineAndGoesWithThePage) {
  controller::updateProviderState(state->providers().appSettingProvider, [](auto s) {
    s.dashboardWidgets = {model::DashboardWidget::memoryInfo};
    return s;
  });
  Show();
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("memoryInfoCard") != nullptr; }, 10000));
  const auto isRead = [](const char* method) {
    return [method](const Json& e) {
      return e.value("event", "") == "read" && e["action"].value("method", "") == method;
    };
  };
  auto read = control.Take(isRead("getMemory"), 10000);
  ASSERT_TRUE(read);
  control.Reply(*read, "1000");
  ASSERT_TRUE(testing::SpinUntil([&] { return memoryValue().value().value > 1000; }, 5000));
  QMetaObject::invokeMethod(Find("memoryInfoCard"), "press");
  EXPECT_TRUE(control.Take(isRead("forceGc"), 5000));
  // The next ask waits for its 5 s timer (MemoryCardTest drives it).
  EXPECT_TRUE(control.None(isRead("getMemory")));

  const ScreenState::LiveCounts shown = ScreenState::liveCounts();
  main->root().toPage(1);
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("memoryInfoCard") == nullptr; }, 5000));
  testing::SpinUntil([] { return false; }, 50);
  EXPECT_LT(ScreenState::liveCounts().states, shown.states);
}

// The register and reset routes above the login page: each page's state is given back on close.
TEST_F(RootWindow, SignInSubPagesOpenAboveTheLoginPageAndLeaveNothing) {
  deps.initLoginPage = [] {};
  Show();
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("loginPage") != nullptr; }, 10000));
  testing::SpinUntil([] { return false; }, 50);
  const ScreenState::LiveCounts before = ScreenState::liveCounts();
  for (const char* route : {"register", "forgotPassword"}) {
    const std::string page = std::string(route) + "Page";
    main->root().routes()->pushRoute(route);
    ASSERT_TRUE(testing::SpinUntil([&] { return Find(page.c_str()) != nullptr; }, 5000)) << route;
    EXPECT_GT(ScreenState::liveCounts().states, before.states);
    main->root().routes()->pop();
    ASSERT_TRUE(testing::SpinUntil([&] { return Find(page.c_str()) == nullptr; }, 5000)) << route;
    testing::SpinUntil([] { return false; }, 50);
    EXPECT_EQ(ScreenState::liveCounts(), before) << route;
  }
  EXPECT_TRUE(Find("loginPage"));
}

TEST_F(RootWindow, ContentFramePredicatePlacesTheContent) {
  Show();
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("windowContent") != nullptr; }, 10000));
  auto* content = Find("windowContent");
  EXPECT_EQ(content->y(), 0);
  main->root().setHideTitleBar(true);
  ASSERT_TRUE(testing::SpinUntil([&] { return Find("windowHeader")->childItems().size() > 0; }, 5000));
  EXPECT_EQ(content->y(), 28);
  EXPECT_EQ(content->height(), 700 - 28);
}

}  // namespace
}  // namespace veyra::app::screens
