// The App's start-up to the window set-up (engine link bound with the fake engine, settings
// read, lock taken), and a 5 MB subscription from nginx fetched, validated by the engine over
// the link and written, with the UI thread's longest block beside it.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTemporaryDir>

#include "app/controller/app_startup.h"
#include "app/controller/message_dispatcher.h"
#include "app/controller/profiles.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_controller.h"
#include "app/controller/testing/ui_watch.h"
#include "app/model/utils.h"
#include "tests/support/nginx.h"

namespace {

using namespace veyra::app::controller;

// Takes the place of the real window at the end of start-up: setUp finishes at once and only notes
// that it was reached, so no window work is in the measured time.
class ReadyWindow final : public WindowSetup {
 public:
  QCoro::Task<> setUp(WindowOptions) override {
    ready = true;
    co_return;
  }
  bool ready = false;
};

void BM_StartupToWindowReady(benchmark::State& state) {
  qputenv("VEYRA_FAKE_ENGINE_AUTO", "1");
  testing::FakeEngineControl control;
  QTemporaryDir dir;
  const std::string home = dir.path().toStdString() + "/home";
  {
    // The settings are saved once up front, so each timed start reads an existing file. The scope
    // ends this store before the loop opens its own on the same path.
    PreferencesStore seed(dir.path().toStdString() + "/preferences.json");
    veyra::app::model::saveConfig(seed, veyra::app::model::defaultConfig());
  }
  double maxMs = 0;
  for (auto _ : state) {
    testing::StateFixture f;
    MessageDispatcher dispatcher;
    QElapsedTimer t;
    t.start();
    CoreServiceOptions o;
    o.enginePath = testing::FakeEnginePath;
    o.dispatcher = &dispatcher;
    auto service = std::make_unique<CoreService>(std::move(o));
    PreferencesStore store(dir.path().toStdString() + "/preferences.json");
    ReadyWindow window;
    AppEntry entry;
    // The lambda gets a plain pointer, so the service has to stay alive until runAppEntry has
    // finished; it is reset only after that.
    CoreService* link = service.get();
    entry.startEngineLink = [link] { return link->waitForCoreServer(); };
    entry.home = home;
    entry.store = &store;
    entry.window = &window;
    bool ok = QCoro::waitFor(runAppEntry(f.state, entry));
    // Read before the clean-up, so the maximum covers the same stretch as the benchmark's own
    // timer.
    maxMs = std::max(maxMs, t.nsecsElapsed() / 1e6);
    if (!ok || !window.ready) return state.SkipWithError("start-up did not reach the window");
    state.PauseTiming();
    // The iterations are all in one process, so the lock taken during start-up has to be given
    // back before the next one starts.
    releaseSingleInstance();
    service.reset();
    // Turns the event loop for 5 ms so that what the closed service left behind is handled here,
    // untimed, and not in the next start.
    testing::SpinUntil([] { return false; }, 5);
    state.ResumeTiming();
  }
  state.counters["max_ms"] = maxMs;
  qunsetenv("VEYRA_FAKE_ENGINE_AUTO");
}
BENCHMARK(BM_StartupToWindowReady)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

QCoro::Task<std::string> Accept(std::string) { co_return std::string(); }

// range(0): 1 validates through the engine link, 0 accepts at once (the download and the write
// alone).
void BM_Subscription5MB(benchmark::State& state) {
  veyra::testing::Nginx nginx;
  std::string body;
  body.reserve(5 << 20);
  body += "proxies:\n";
  // Entries are added until the text reaches 5 << 20, which is 5,242,880 bytes, so it ends less
  // than one entry above that.
  for (int i = 0; body.size() < (5u << 20); ++i)
    body += "  - {name: node-" + std::to_string(i) +
            ", type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, password: p}\n";
  nginx.Write("www/sub.yaml", body);
  const std::uint16_t port = veyra::testing::FreePort();
  std::string why;
  if (!nginx.Start("server { listen 127.0.0.1:" + std::to_string(port) +
                       "; access_log off; root $DIR/www; }",
                   {{"127.0.0.1", port}}, why))
    return state.SkipWithError(why.c_str());

  qputenv("VEYRA_FAKE_ENGINE_AUTO", "1");
  testing::FakeEngineControl control;
  MessageDispatcher dispatcher;
  CoreServiceOptions o;
  o.enginePath = testing::FakeEnginePath;
  o.dispatcher = &dispatcher;
  CoreService service(std::move(o));
  // The engine is started and awaited for both arguments, so the two runs differ only in the
  // validator.
  if (!control.TakeEvent("hello")) return state.SkipWithError("the fake engine did not connect");
  CoreHandler core(service);
  QTemporaryDir home;
  QNetworkAccessManager network;
  ProfileContext ctx;
  ctx.home = home.path().toStdString();
  // The validator captures this pointer by value. `core` is declared before `ctx`, so it is still
  // there for as long as the context can call it.
  CoreHandler* handler = &core;
  ctx.validate = [handler](std::string text) { return handler->validateConfig(std::move(text)); };
  if (state.range(0) == 0) ctx.validate = Accept;
  ctx.network = &network;
  ctx.userAgent = "BgVorne/v1.0.0 vorne-nimb Platform/macos";
  veyra::app::model::Profile profile = veyra::app::model::newProfile(
      "http://127.0.0.1:" + std::to_string(port) + "/sub.yaml");
  double block = 0;
  for (auto _ : state) {
    // A watch per fetch gives each one its own longest block, and the counter keeps the worst.
    testing::UiWatch watch;
    auto got = QCoro::waitFor(fetchProfile(ctx, profile));
    block = std::max(block, watch.MaxBlockMs());
    if (std::getenv("VEYRA_BENCH_TRACE")) std::fprintf(stderr, "block %.1f ms\n", watch.MaxBlockMs());
    if (!got) return state.SkipWithError(got.error().Message().c_str());
  }
  state.counters["ui_max_block_ms"] = block;
  // Uses the real size of the body, not a round 5 MB, so the throughput matches what was sent.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(body.size()));
  qunsetenv("VEYRA_FAKE_ENGINE_AUTO");
}
BENCHMARK(BM_Subscription5MB)->Arg(0)->Arg(1)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  veyra::app::model::SetAppLogSink([](const veyra::app::model::Log&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
