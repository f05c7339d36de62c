// The engine link through the fake engine process: an action's round trip, a 2,000-proxy group
// list read off the UI thread, and 5,000 pushes a second dispatched to a listener. The UI
// thread's longest block is measured by testing::UiWatch.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <fstream>

#include "app/controller/core_handler.h"
#include "app/controller/message_dispatcher.h"
#include "app/controller/testing/fake_engine_control.h"
#include "app/controller/testing/ui_watch.h"
#include "app/model/utils.h"

namespace {

using namespace veyra::app::controller;
using Json = nlohmann::ordered_json;

// A running fake engine with its service, for one benchmark. `ok` turns true only when the
// engine's hello has arrived, and each benchmark checks it before sending anything.
struct Link {
  explicit Link(const std::string& answers = {}) {
    // A child process gets its environment at launch, so the variables are set before the service
    // is made.
    qputenv("VEYRA_FAKE_ENGINE_AUTO", "1");
    if (!answers.empty()) qputenv("VEYRA_FAKE_ENGINE_ANSWERS", answers.c_str());
    CoreServiceOptions o;
    o.enginePath = testing::FakeEnginePath;
    o.dispatcher = &dispatcher;
    service = std::make_unique<CoreService>(std::move(o));
    ok = control.TakeEvent("hello").has_value();
    // By now the engine has started with its answers file. Clearing the variable keeps the next
    // Link in this process from picking up the same answers.
    qunsetenv("VEYRA_FAKE_ENGINE_ANSWERS");
  }
  ~Link() {
    service.reset();
    // The condition never holds, so this simply turns the event loop for 20 ms. Events left over
    // from closing the service are handled while the dispatcher and the control still exist.
    testing::SpinUntil([] { return false; }, 20);
  }
  // Declared before the service, which holds its address, so that it is destroyed after it.
  MessageDispatcher dispatcher;
  testing::FakeEngineControl control;
  std::unique_ptr<CoreService> service;
  bool ok = false;
};

void BM_ActionRoundTrip(benchmark::State& state) {
  veyra::app::model::SetAppLogSink([](const veyra::app::model::Log&) {});
  Link link;
  if (!link.ok) return state.SkipWithError("the fake engine did not connect");
  for (auto _ : state) {
    // Each action waits for its reply before the next one is sent, so the time per iteration is
    // the latency of a single action, not the throughput of many in flight.
    Json r = QCoro::waitFor(
        link.service->sendAction(ResultKind::Bool, veyra::app::model::ActionMethod::getIsInit));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ActionRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 2,000 proxies in 20 groups of 100 under GLOBAL, each entry shaped like the engine's.
std::string ProxyMap() {
  // ordered_json keeps insertion order, so the text starts with GLOBAL, then the 20 groups, then
  // the 2,000 proxies: 2,021 entries in all.
  Json map = Json::object();
  Json globalAll = Json::array();
  for (int g = 0; g < 20; ++g) globalAll.push_back(fmt::format("group {}", g));
  for (int p = 0; p < 2000; ++p) globalAll.push_back(fmt::format("proxy {:04}", p));
  map["GLOBAL"] = {{"name", "GLOBAL"}, {"type", "Selector"}, {"all", globalAll},
                   {"now", "group 0"}, {"udp", true},        {"history", Json::array()}};
  for (int g = 0; g < 20; ++g) {
    Json all = Json::array();
    // The index is padded to four digits and must match the proxy keys written below: group 3
    // lists "proxy 0300" to "proxy 0399".
    for (int p = 0; p < 100; ++p) all.push_back(fmt::format("proxy {:04}", g * 100 + p));
    map[fmt::format("group {}", g)] = {{"name", fmt::format("group {}", g)},
                                       {"type", "URLTest"},
                                       {"all", all},
                                       {"now", all[0]},
                                       {"testUrl", "https://www.gstatic.com/generate_204"},
                                       {"history", Json::array()}};
  }
  for (int p = 0; p < 2000; ++p) {
    map[fmt::format("proxy {:04}", p)] = {
        {"name", fmt::format("proxy {:04}", p)},
        {"type", "Shadowsocks"},
        {"udp", true},
        {"xudp", false},
        {"tfo", false},
        {"alive", true},
        {"history", Json::array({{{"time", "2024-01-02T03:04:05.123456789Z"}, {"delay", 120}}})},
        {"extra", Json::object()}};
  }
  return map.dump();
}

void BM_GetProxies2000(benchmark::State& state) {
  QTemporaryDir dir;
  const std::string file = (dir.path() + "/answers.json").toStdString();
  {
    // The inner scope closes the stream, which puts the whole file on disk before the engine is
    // launched with its path.
    std::ofstream out(file);
    // ProxyMap returns text, so the answer is stored as a JSON string that itself holds JSON, not
    // as a nested object.
    out << Json{{"getProxies", ProxyMap()}}.dump();
  }
  Link link(file);
  if (!link.ok) return state.SkipWithError("the fake engine did not connect");
  CoreHandler handler(*link.service);
  testing::UiWatch watch;
  for (auto _ : state) {
    auto groups = QCoro::waitFor(handler.getProxies());
    // 21 is the 20 groups plus GLOBAL. The check stops a short or failed reply from passing as a
    // fast one.
    if (!groups || groups->size() != 21) return state.SkipWithError("wrong group list");
  }
  state.counters["ui_max_block_ms"] = watch.MaxBlockMs();
}
BENCHMARK(BM_GetProxies2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worker's part of the above: the reply text read into groups.
void BM_ReadGroupList2000(benchmark::State& state) {
  const std::string reply = ProxyMap();
  for (auto _ : state) {
    auto groups = ReadGroupList(reply);
    benchmark::DoNotOptimize(groups);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadGroupList2000)->Unit(benchmark::kMillisecond);

// A plain parse of the same text into a JSON tree, as a yardstick for what ReadGroupList costs.
void BM_ParseProxyMap2000(benchmark::State& state) {
  const std::string reply = ProxyMap();
  for (auto _ : state) {
    auto json = Json::parse(reply);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_ParseProxyMap2000)->Unit(benchmark::kMillisecond);

struct LatencyListener : AppMessageListener {
  void onLog(const veyra::app::model::Log& log) override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The payload is read as the sender's time in nanoseconds on the monotonic clock, which
    // processes on one machine share, so the difference is the delay from stamp to listener. A
    // push with no payload counts as 0 and would show up as an enormous latency.
    long long ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    latencies.push_back(ns - std::stoll(log.payload.value_or("0")));
  }
  void onDelay(const veyra::app::model::Delay&) override {}
  void onRequest(const veyra::app::model::Connection&) override {}
  void onLoaded(const std::string&) override {}
  std::vector<long long> latencies;
};

void BM_Pushes5000PerSecond(benchmark::State& state) {
  Link link;
  if (!link.ok) return state.SkipWithError("the fake engine did not connect");
  LatencyListener listener;
  link.dispatcher.addListener(&listener);
  testing::UiWatch watch;
  constexpr int kCount = 5000;
  for (auto _ : state) {
    // The wait below goes by the size of the list, so samples from an earlier pass would end it
    // too soon.
    listener.latencies.clear();
    link.control.Send({{"op", "pushes"}, {"count", kCount}, {"perSecond", 5000}, {"stamp", true}});
    // 5,000 pushes at 5,000 a second need about one second, so the limit of 30 seconds is reached
    // only if some are lost or badly delayed.
    if (!testing::SpinUntil([&] { return listener.latencies.size() >= kCount; }, 30000))
      return state.SkipWithError("pushes missing");
  }
  auto& l = listener.latencies;
  std::sort(l.begin(), l.end());
  // With 5,000 sorted samples the median is at index 2500 and the 99th percentile at 4950. The
  // values are nanoseconds, and dividing by 1e6 gives milliseconds.
  state.counters["dispatch_p50_ms"] = l[l.size() / 2] / 1e6;
  state.counters["dispatch_p99_ms"] = l[l.size() * 99 / 100] / 1e6;
  state.counters["dispatch_max_ms"] = l.back() / 1e6;
  state.counters["ui_max_block_ms"] = watch.MaxBlockMs();
  link.dispatcher.removeListener(&listener);
}
// One pass already holds 5,000 samples and its length is set by the push rate, so the counters
// carry the result and not the iteration time.
BENCHMARK(BM_Pushes5000PerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  veyra::app::model::SetAppLogSink([](const veyra::app::model::Log&) {});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
