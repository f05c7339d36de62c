// The logs page open, offscreen, while 200 lines a second arrive into a full ring of 1000 with a
// search active: the longest frame (its synchronisation and rendering), the longest stall of the
// UI thread's event loop (a 1 ms probe) and the UI thread's busy share. The providers page
// with 200 providers: from its creation to its first drawn frame.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>
#include <memory>

#include "app/controller/app_providers.h"
#include "app/screens/app_root.h"
#include "app/screens/tests/screens_plugins.h"
#include "app/screens/widgets/scaffold_state.h"
#include "bench/support/quick_bench_main.h"

namespace {

using namespace veyra::app;

// User plus system time of the calling thread alone, in milliseconds: 1 s and 500000 us give 1000
// + 500 = 1500. Both readings of a difference must come from the same thread.
double ThreadCpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// Runs the event loop for `ms`, sleeping while nothing is due.
void Spin(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// A frame around the page, in a window of 420 x 700.
struct PageWindow {
  // The page name is pasted into QML source, so it must be a type the imports provide: "LogsPage"
  // becomes a LogsPage filling a CommonScaffold. A component that fails to load, or whose root is
  // no QQuickItem, ends the process.
  explicit PageWindow(const char* page) {
    window.resize(420, 700);
    screens::AppRoot::instance()->attachWindow(&window);
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent c(&engine);
    c.setData(QByteArray("import QtQuick\nimport Veyra.Widgets\nimport Veyra.Screens\n"
                         "CommonScaffold { title: \"Page\"; ") +
                  page + " { anchors.fill: parent } }",
              QUrl());
    root.reset(qobject_cast<QQuickItem*>(c.create()));
    if (!root) qFatal("%s", qPrintable(c.errorString()));
    // This sets only the visual parent. The unique_ptr still owns the item.
    root->setParentItem(window.contentItem());
    root->setSize(QSizeF(420, 700));
  }
  // Members are destroyed in reverse order, so the item goes first, then the engine it was created
  // by, and the window last.
  QQuickWindow window;
  QQmlEngine engine;
  std::unique_ptr<QQuickItem> root;
};

void BM_LogsPageUnderAFlood(benchmark::State& state) {
  auto& providers = screens::AppRoot::instance()->state().providers();
  int next = 0;
  const auto push = [&] {
    controller::appendRing(
        providers.logsProvider,
        model::Log(model::LogLevel::info,
                   "[TCP] 127.0.0.1:" + std::to_string(40000 + next % 20000) + " --> host" +
                       std::to_string(next) + ".example.com:443 match Match using DIRECT"));
    ++next;
  };
  for (int i = 0; i < 1000; ++i) push();
  providers.currentPageLabelProvider.Set(model::PageLabel::logs);
  double worstFrame = 0, worstStall = 0, busy = 0, drawn = 0;
  for (auto _ : state) {
    PageWindow w("LogsPage");
    QElapsedTimer frame;
    // The direct connection runs the handler at the moment of the signal, on the thread that emits
    // it. A queued one would time its delivery to the UI thread instead of the frame.
    QObject::connect(
        &w.window, &QQuickWindow::beforeSynchronizing, &w.window, [&] { frame.start(); },
        Qt::DirectConnection);
    QObject::connect(
        &w.window, &QQuickWindow::frameSwapped, &w.window,
        [&] {
          // A swap seen before any synchronisation has started the clock has no start time to
          // measure from.
          if (!frame.isValid()) return;
          worstFrame = std::max(worstFrame, frame.nsecsElapsed() / 1e6);
          ++drawn;
        },
        Qt::DirectConnection);
    w.window.show();
    Spin(500);
    auto* scaffold =
        qobject_cast<screens::ScaffoldState*>(w.root->property("scaffoldState").value<QObject*>());
    scaffold->editSearch("example");
    QTimer feed;
    QObject::connect(&feed, &QTimer::timeout, push);
    QElapsedTimer probeClock;
    qint64 lastProbe = -1;
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
      const qint64 now = probeClock.nsecsElapsed();
      // The first tick only sets the reference. After that the 1 ms period is taken off each gap,
      // so ticks 9.5 ms apart count as a stall of 8.5 ms.
      if (lastProbe >= 0) worstStall = std::max(worstStall, (now - lastProbe) / 1e6 - 1);
      lastProbe = now;
    });
    Spin(200);
    // Drops what page creation and the first search pass added, so the figures cover only the
    // flood. They are reset in each iteration, so the reported counters are those of the last one.
    worstFrame = worstStall = drawn = 0;
    const double cpu0 = ThreadCpuMs();
    QElapsedTimer wall;
    wall.start();
    // The clock must run before the probe's first tick reads it.
    probeClock.start();
    feed.start(5);  // 200 lines a second
    probe.start(1);
    Spin(3000);
    feed.stop();
    probe.stop();
    // CPU time over wall time: 450 ms of work in 3000 ms gives 15.
    busy = (ThreadCpuMs() - cpu0) / wall.elapsed() * 100;
    // The manual time is just the fixed span of about 3 s, so the counters carry the result.
    state.SetIterationTime(wall.elapsed() / 1e3);
  }
  state.counters["worst_frame_ms"] = worstFrame;
  state.counters["worst_ui_stall_ms"] = worstStall;
  state.counters["frames"] = drawn;
  state.counters["ui_thread_busy_pct"] = busy;
}
BENCHMARK(BM_LogsPageUnderAFlood)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ProvidersPageFirstFrame(benchmark::State& state) {
  auto& providers = screens::AppRoot::instance()->state().providers();
  std::vector<model::ExternalProvider> list;
  for (int i = 0; i < 200; ++i) {
    model::ExternalProvider p;
    p.name = "provider " + std::to_string(i);
    p.type = i % 2 ? "Rule" : "Proxy";
    p.vehicleType = i % 3 ? "HTTP" : "File";
    p.count = i * 10;
    p.updateAt = model::DateTime::Now();
    if (i % 4 == 0) p.subscriptionInfo = model::SubscriptionInfo{1 << 20, 1 << 22, 1 << 30, 0};
    list.push_back(p);
  }
  // The list is in place before any window exists, so the first frame already has all 200
  // providers to show.
  providers.providersProvider.Set(list);
  for (auto _ : state) {
    QElapsedTimer t;
    // Started before PageWindow, so creating the engine and compiling the QML count too. The time
    // is read before the window is destroyed, which leaves teardown out.
    t.start();
    PageWindow w("ProvidersPage");
    bool drawn = false;
    QObject::connect(&w.window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    w.window.show();
    while (!drawn) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    state.SetIterationTime(t.nsecsElapsed() / 1e9);
  }
}
BENCHMARK(BM_ProvidersPageFirstFrame)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return veyra::bench::RunQuickBenchmarks(argc, argv); }
