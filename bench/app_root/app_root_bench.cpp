// The App root with the real veyraCore, offscreen: from the engine link's start to the home
// page's first drawn frame; the longest frame interval while the pages switch (animated); and
// the App's own resident memory at the dashboard, idle, with the engine's reported apart.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include "app/controller/app_startup.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/controller/window_handler.h"
#include "app/screens/main_window.h"
#include "app/controller/testing/fake_account.h"
#include "app/screens/tests/screens_plugins.h"
#include "bench/support/quick_bench_main.h"

namespace {

using namespace veyra::app::controller;
using namespace veyra::app::screens;
using veyra::app::controller::testing::SpinUntil;

// Linux gives VmRSS in kB after some padding, so the line is trimmed and its first word divided by
// 1024: "VmRSS:   204800 kB" gives 200. A process that has gone, or a status without that line,
// gives 0.
double RssMiB(qint64 pid) {
  QFile f(QStringLiteral("/proc/%1/status").arg(pid));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
  return 0;
}

// Searches depth first through the visual children, which can differ from the QObject children,
// and returns the first match, or null if the name isn't in the tree.
QQuickItem* FindIn(QQuickItem* item, const char* name) {
  if (item->objectName() == QLatin1String(name)) return item;
  for (auto* child : item->childItems())
    if (auto* found = FindIn(child, name)) return found;
  return nullptr;
}

void BM_LaunchToHomeFrame(benchmark::State& state) {
  double switchWorst = 0, appRss = 0, engineRss = 0;
  for (auto _ : state) {
    QTemporaryDir home;
    QElapsedTimer clock;
    // The clock starts before the service is made, so launching the engine counts towards the
    // result.
    clock.start();
    CoreServiceOptions o;
    o.enginePath = [] { return std::string(VEYRA_CORE_PATH); };
    // Each iteration has its own temporary directory for the socket, so one launch can't meet the
    // socket of the one before.
    o.socketBase = home.path().toStdString();
    auto service = std::make_unique<CoreService>(std::move(o));
    CoreHandler core(*service);
    GlobalState global(SystemClock::instance(), [&] { return core.startListener(); });
    global.setConfig(veyra::app::model::Config{});
    global.setAppState(veyra::app::model::InitialAppState(420, 6));
    testing::RecordingDialogs dialogs;
    testing::FakeAccount account;  // signed out
    MainWindowDeps deps;
    deps.state = &global;
    deps.controller.core = &core;
    deps.controller.dialogs = &dialogs;
    deps.controller.account = &account;
    deps.controller.profiles.home = home.path().toStdString();
    deps.connectivity = {};
    bool engineAnswered = false;
    // The lambda holds `core` and `engineAnswered` by reference. Both are declared before `main`,
    // which takes the lambda over, so they outlive it.
    deps.initApp = [&]() -> QCoro::Task<> {
      co_await core.getIsInit();  // the engine has connected and answers
      engineAnswered = true;
    };
    MainWindow main(std::move(deps));
    QQuickWindow window;
    window.resize(420, 700);
    QQmlEngine engine;
    runMainWindow(&window, &engine, main);
    bool homeDrawn = false;
    // frameSwapped comes after a frame has been presented, so the flag is set once a frame has
    // been shown and the home route is in the item tree. It is never cleared, so later frames
    // don't matter.
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
      if (FindIn(window.contentItem(), "route_home")) homeDrawn = true;
    });
    window.show();
    SpinUntil([&] { return homeDrawn && engineAnswered; }, 30000);
    // Time is reported by hand, in seconds, so the page switches and the idle wait below don't
    // count as launch time.
    state.SetIterationTime(clock.elapsed() / 1000.0);

    // Page switches, animated: the longest gap between two drawn frames.
    QElapsedTimer frame;
    double worst = 0;
    // The first frame after an invalidate only starts the clock. Each later one is measured
    // against the frame before it, so the still time before a switch isn't taken for a slow frame.
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&] {
      if (frame.isValid()) worst = std::max(worst, frame.nsecsElapsed() / 1e6);
      frame.restart();
    });
    // Starting from page 0, this order makes each of the six moves between the three pages once: 0
    // to 1, 1 to 2, 2 to 0, 0 to 2, 2 to 1 and 1 to 0. It ends on page 0, where the memory is
    // read.
    for (int i : {1, 2, 0, 2, 1, 0}) {
      frame.invalidate();
      main.root().toPage(i, true);
      SpinUntil([] { return false; }, 400);
    }
    switchWorst = std::max(switchWorst, worst);
    SpinUntil([] { return false; }, 2000);  // idle at the dashboard
    // The memory figures are those of the last iteration, while the worst frame is the maximum
    // over all of them.
    appRss = RssMiB(QCoreApplication::applicationPid());
    engineRss = RssMiB(service->enginePid());
    window.hide();
  }
  state.counters["switch_worst_frame_ms"] = switchWorst;
  state.counters["app_rss_MiB"] = appRss;
  state.counters["engine_rss_MiB"] = engineRss;
}
BENCHMARK(BM_LaunchToHomeFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) { return veyra::bench::RunQuickBenchmarks(argc, argv); }
