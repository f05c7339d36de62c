// The first drawn frame of one group's card grid with 500 members, offscreen: from making the
// view to the window's first swapped frame.
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include "app/controller/testing/fake_engine_control.h"
#include "app/screens/proxies_model.h"
#include "app/screens/tests/screens_plugins.h"
#include "bench/support/quick_bench_main.h"

namespace {

using veyra::app::controller::testing::SpinUntil;

// Times how long a QML card grid takes to appear in a window that is already on screen. Each
// iteration shows a new window and waits for its empty frame, so window set-up stays out of the
// figure, then clears the flag and starts the clock. The view is begun, given its parent and only
// then completed, so that `anchors.fill: parent` has the window's content item to fill. The next
// swapped frame ends the wait. The engine, the component and the fixture's data are shared by the
// iterations.
void BM_GridFirstFrame(benchmark::State& state) {
  veyra::app::screens::ProxiesFixture fixture;
  QVariantList members;
  for (int i = 0; i < 500; ++i) members.push_back(QStringLiteral("Member %1").arg(i));
  fixture.setViewWidth(1200);
  fixture.setGroups({QVariantMap{{"name", "G"}, {"type", "Selector"}, {"members", members}}});
  QQmlEngine engine;
  engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(&engine);
  component.setData(
      "import QtQuick\nimport Veyra.Screens\n"
      "ProxyGroupGrid { anchors.fill: parent; groupName: \"G\"\n"
      " proxies: ProxiesModel {} }",
      QUrl());
  for (auto _ : state) {
    QQuickWindow window;
    window.resize(1200, 800);
    window.show();
    bool drawn = false;
    QObject::connect(&window, &QQuickWindow::frameSwapped, [&] { drawn = true; });
    SpinUntil([&] { return drawn; }, 5000);  // the empty window's first frame
    drawn = false;
    QElapsedTimer clock;
    clock.start();
    // Declared after the window, so the view is destroyed before it.
    std::unique_ptr<QObject> view(component.beginCreate(engine.rootContext()));
    auto* item = qobject_cast<QQuickItem*>(view.get());
    if (item) item->setParentItem(window.contentItem());
    component.completeCreate();
    SpinUntil([&] { return drawn; }, 10000);
    // Manual time is given in seconds, hence the division of the nanoseconds.
    state.SetIterationTime(clock.nsecsElapsed() / 1e9);
  }
}
BENCHMARK(BM_GridFirstFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) { return veyra::bench::RunQuickBenchmarks(argc, argv); }
