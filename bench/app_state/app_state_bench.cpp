// The log and request rings: memory of a full log ring beyond its payloads, and appends to a
// full ring through its provider (the copy that notifies) and on the list alone.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "app/controller/app_providers.h"
#include "app/controller/testing/recording_controller.h"

namespace veyra::app::controller {
namespace {

model::Log LogOf(std::size_t i) {
  std::string payload(200, 'x');
  payload.replace(0, std::to_string(i).size(), std::to_string(i));
  return model::Log(model::LogLevel::info, std::move(payload));
}

void BM_FullLogRingMemory(benchmark::State& state) {
  for (auto _ : state) {
    const auto before = mallinfo2().uordblks;
    auto ring = std::make_unique<model::SharedList<model::Log>>(1000);
    for (std::size_t i = 0; i < 1000; ++i) *ring = ring->Append(LogOf(i));
    const auto after = mallinfo2().uordblks;
    const double beyond = static_cast<double>(after - before) - 1000.0 * 200;
    state.counters["bytes_beyond_payloads"] = beyond;
    state.counters["KiB_beyond_payloads"] = beyond / 1024;
    benchmark::DoNotOptimize(ring);
  }
}
BENCHMARK(BM_FullLogRingMemory)->Iterations(1);

// Appends to a full ring of the given capacity, on the list alone.
void BM_RingAppend(benchmark::State& state) {
  const auto capacity = static_cast<std::size_t>(state.range(0));
  model::SharedList<model::Connection> ring(capacity);
  model::Connection c;
  c.id = "0123456789abcdef";
  for (std::size_t i = 0; i < capacity; ++i) ring = ring.Append(c);
  for (auto _ : state) ring = ring.Append(c);
}
BENCHMARK(BM_RingAppend)->Arg(1000)->Arg(100000)->Iterations(1000000);

// The same through requestsProvider: a new identity, the mirror's record copy, one notice.
void BM_ProviderRingAppend(benchmark::State& state) {
  testing::StateFixture f;
  auto capacity = static_cast<std::size_t>(state.range(0));
  auto app = f.state.appState();
  app.requests = model::SharedList<model::Connection>(capacity);
  f.state.setAppState(app);
  auto& requests = f.state.providers().requestsProvider;
  std::size_t notices = 0;
  requests.Listen([&](auto&, auto&) { ++notices; });
  model::Connection c;
  c.id = "0123456789abcdef";
  for (std::size_t i = 0; i < capacity; ++i) appendRing(requests, c);
  for (auto _ : state) appendRing(requests, c);
  benchmark::DoNotOptimize(notices);
}
BENCHMARK(BM_ProviderRingAppend)->Arg(1000)->Arg(100000)->Iterations(1000000);

}  // namespace
}  // namespace veyra::app::controller
