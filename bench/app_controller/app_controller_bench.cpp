// The app controller against a real veyraCore process: a profile switch with 2,000 proxies in
// 100 groups, from the new current id to the new groups in groupsProvider, and the one-second
// tick (run time and traffic), each with the UI thread's longest block beside it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <memory>
#include <string>

#include "app/controller/app_controller.h"
#include "app/controller/app_providers.h"
#include "app/controller/core_message_listener.h"
#include "app/controller/message_dispatcher.h"
#include "app/controller/testing/fake_account.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/recording_dialogs.h"
#include "app/controller/testing/ui_watch.h"
#include "app/model/utils.h"
#include "tests/support/nginx.h"

namespace {

using namespace veyra::app;
using namespace veyra::app::controller;

// kGroups has to divide kProxies evenly: ProfileText deals the proxies out by integer division,
// and a remainder would belong to no group. Ports count up from 20000, so 2,000 proxies take 20000
// to 21999.
constexpr int kProxies = 2000;
constexpr int kGroups = 100;

// 2,000 Shadowsocks proxies on loopback and 100 selectors of 20 each; `tag` makes the names
// differ between the two profiles the switch alternates.
std::string ProfileText(const std::string& tag) {
  std::string y = "mixed-port: 0\nrules:\n  - MATCH,DIRECT\nproxies:\n";
  for (int i = 0; i < kProxies; ++i)
    y += "  - {name: " + tag + "-" + std::to_string(i) +
         ", type: ss, server: 127.0.0.1, port: " + std::to_string(20000 + i) +
         ", cipher: aes-128-gcm, password: p}\n";
  y += "proxy-groups:\n";
  const int per = kProxies / kGroups;
  // At 20 proxies per group, group g lists the proxies g * 20 to g * 20 + 19: group 0 has 0 to 19
  // and group 99 has 1980 to 1999, so each proxy is in exactly one group.
  for (int g = 0; g < kGroups; ++g) {
    y += "  - name: " + tag + "-group-" + std::to_string(g) + "\n    type: select\n    proxies:\n";
    for (int i = 0; i < per; ++i) y += "      - " + tag + "-" + std::to_string(g * per + i) + "\n";
  }
  return y;
}

// The clock counts only the CPU time of the calling thread, so the engine process and any worker
// threads stay out of the figure. Callers use the difference of two readings, in microseconds.
double ThreadCpuUs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

// The app's objects over the system clock, linked to a veyraCore launched from the build.
struct App {
  // Each object is built on the ones before it, so the order service, handler, state, controller,
  // listener matters. A failed profile write or engine start clears `ok`, which the benchmarks
  // check before they time anything.
  App() {
    CoreServiceOptions o;
    o.dispatcher = &dispatcher;
    o.enginePath = [] { return std::string(VEYRA_CORE_PATH); };
    service = std::make_unique<CoreService>(std::move(o));
    core = std::make_unique<CoreHandler>(*service);
    state = std::make_unique<GlobalState>(SystemClock::instance(),
                                          [this] { return core->startListener(); });
    model::Config config;
    config.patchVorneConfig.mixedPort = veyra::testing::FreePort();
    config.patchVorneConfig.dns.enable = false;
    state->setConfig(config);
    state->setAppState(model::InitialAppState(1000, 12));
    home = dir.path().toStdString();
    ControllerDeps deps;
    deps.core = core.get();
    deps.dialogs = &dialogs;
    deps.profiles.home = home;
    deps.appVersion = "1.0.0";
    deps.store = &store;
    deps.account = &account;
    controller = std::make_unique<AppController>(*state, std::move(deps));
    state->setAppController(controller.get());
    state->homeFrame = true;
    listener = std::make_unique<CoreMessageListener>(*state, dispatcher,
                                                     ListenerEngine::Of(*core));
    // The id is also the tag in every proxy and group name of its profile. SwitchTo depends on
    // this to tell whose groups it sees.
    for (const char* tag : {"a", "b"}) {
      model::Profile p;
      p.id = tag;
      auto& pr = state->providers();
      pr.profilesProvider.Set(setProfile(pr.profilesProvider.Read(), p));
      if (!writeProfileFile(home, tag, ProfileText(tag))) ok = false;
    }
    // The order of the operands matters: a failed write skips the engine altogether, and the home
    // is handed over only once the engine has connected.
    ok = ok && QCoro::waitFor(core->waitForCoreServer()) && QCoro::waitFor(core->initVorne(home));
  }
  // Teardown runs users first: the listener, then the controller, whose pointer is taken out of
  // the state beforehand. `dialogs`, `store` and `account` are declared after the controller, so
  // implicit destruction would remove them while it still held their addresses; the explicit reset
  // prevents that. The engine process is stopped while its handler and service still exist.
  ~App() {
    listener.reset();
    state->setAppController(nullptr);
    controller.reset();
    QCoro::waitFor(core->stopCoreProcess());
    state.reset();
    core.reset();
    service.reset();
  }
  // Makes `id` current and spins the loop until groupsProvider holds its groups.
  bool SwitchTo(const std::string& id, int limitMs = 30000) {
    // Setting the provider is the whole trigger; what follows from it runs while SpinUntil turns
    // the event loop.
    state->providers().currentProfileIdProvider.Set(id);
    // For "b" this waits for "b-group-0". Groups left from the other profile carry the other tag,
    // so a stale list can't end the wait early.
    const std::string first = id + "-group-0";
    return testing::SpinUntil(
        [&] {
          for (const auto& g : state->providers().groupsProvider.Read())
            if (g.name == first) return true;
          return false;
        },
        limitMs);
  }

  QTemporaryDir dir;
  std::string home;
  MessageDispatcher dispatcher;
  std::unique_ptr<CoreService> service;
  std::unique_ptr<CoreHandler> core;
  std::unique_ptr<GlobalState> state;
  std::unique_ptr<AppController> controller;
  std::unique_ptr<CoreMessageListener> listener;
  testing::RecordingDialogs dialogs;
  model::InMemoryPreferenceStore store;
  testing::FakeAccount account;
  bool ok = true;
};

void BM_ProfileSwitch2000(benchmark::State& state) {
  App app;
  if (!app.ok) return state.SkipWithError("veyraCore did not start or take the home");
  // The first apply stays outside the timed loop, so each iteration replaces one applied profile
  // with the other.
  if (!app.SwitchTo("a")) return state.SkipWithError("the first apply gave no groups");
  double block = 0, worst = 0, uiCpu = 0;
  bool b = true;
  for (auto _ : state) {
    // "a" is current at this point, so the first timed switch goes to "b". Asking for the current
    // id again would find its groups already listed and time nothing.
    const std::string id = b ? "b" : "a";
    b = !b;
    // A new watch for each switch keeps the set-up and the earlier switches out of its longest
    // block; the counter then takes the worst of them.
    testing::UiWatch watch;
    QElapsedTimer t;
    t.start();
    const double cpu0 = ThreadCpuUs();
    if (!app.SwitchTo(id)) return state.SkipWithError("the switch gave no groups");
    uiCpu += ThreadCpuUs() - cpu0;
    worst = std::max(worst, t.nsecsElapsed() / 1e6);
    block = std::max(block, watch.MaxBlockMs());
    if (std::getenv("VEYRA_BENCH_TRACE"))
      std::fprintf(stderr, "switch %.1f ms, block %.1f ms\n", t.nsecsElapsed() / 1e6,
                   watch.MaxBlockMs());
  }
  state.counters["groups"] = static_cast<double>(app.state->providers().groupsProvider.Read().size());
  state.counters["max_ms"] = worst;
  state.counters["ui_max_block_ms"] = block;
  // The sum is in microseconds, so this is the mean in milliseconds: 500,000 µs over 10 switches
  // gives 50.
  state.counters["ui_cpu_ms"] = uiCpu / 1e3 / static_cast<double>(state.iterations());
}
// Much of the work happens in the engine process, which the main thread's CPU time would leave
// out, so the result is wall time.
BENCHMARK(BM_ProfileSwitch2000)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// One pass of the tick's tasks with the profile applied and the proxy running: wall time to the
// last answer, the UI thread's CPU time for it, and its longest block.
void BM_OneSecondTick(benchmark::State& state) {
  App app;
  if (!app.ok) return state.SkipWithError("veyraCore did not start or take the home");
  if (!app.SwitchTo("a")) return state.SkipWithError("the apply gave no groups");
  QCoro::waitFor(app.controller->setRunning(true));
  // Left running, the state's own update loop could add its ticks to the passes and blur both the
  // CPU time and the longest block.
  app.state->loop().stopUpdateLoop();  // the passes below are the benchmark's own
  double uiCpu = 0, uiCpuMax = 0, block = 0;
  for (auto _ : state) {
    testing::UiWatch watch;
    const double cpu0 = ThreadCpuUs();
    // The controller comes in as a parameter because a coroutine copies its parameters into its
    // frame, while captures stay in the lambda object. The two updates are awaited in turn, so a
    // pass lasts as long as both together.
    QCoro::waitFor([](AppController* c) -> QCoro::Task<> {
      co_await c->updateRunTime();
      co_await c->updateTraffic();
    }(app.controller.get()));
    const double spent = ThreadCpuUs() - cpu0;
    uiCpu += spent;
    uiCpuMax = std::max(uiCpuMax, spent);
    block = std::max(block, watch.MaxBlockMs());
  }
  state.counters["ui_cpu_us"] = uiCpu / static_cast<double>(state.iterations());
  state.counters["ui_cpu_max_us"] = uiCpuMax;
  state.counters["ui_max_block_ms"] = block;
  QCoro::waitFor(app.controller->setRunning(false));
}
BENCHMARK(BM_OneSecondTick)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The sink stays silent unless the trace variable is set, so printing doesn't add to the
  // measured times.
  veyra::app::model::SetAppLogSink([](const veyra::app::model::Log& l) {
    if (std::getenv("VEYRA_BENCH_TRACE")) std::fprintf(stderr, "log: %s\n", l.payload.value_or("").c_str());
  });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
