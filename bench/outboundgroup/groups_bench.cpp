// One member pick (`Unwrap` with touch, as every dial makes it) of 1,000-member url-test,
// consistent-hashing and round-robin groups over two providers with a two-part filter, with the
// heap allocations each pick makes counted. The member lists are cached after the first pick.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/direct.h"
#include "engine/adapter/outboundgroup/loadbalance.h"
#include "engine/adapter/outboundgroup/option.h"
#include "engine/adapter/outboundgroup/urltest.h"

namespace {
// Replaces the program's global operator new so that this counter sees each allocation made
// through it, then times member picks against it. Option and Providers make the input: two fixed
// in-memory providers whose names the filter partly drops. Each benchmark builds one kind of group
// from them and hands it to Pick, which makes one untimed call, notes the counter, runs the loop
// and reports the growth. The counter is shared by the whole process, so nothing else may allocate
// between its two readings if the figure is to belong to the pick.
std::atomic<std::uint64_t> gAllocs{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be taken here for lack of memory, so a request for zero
  // bytes asks for one.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so both forms of delete must end in free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace veyra;
using namespace veyra::adapter::outboundgroup;
using constant::ProxyPtr;

class Provider final : public constant::provider::ProxyProvider {
 public:
  Provider(std::string name, std::vector<ProxyPtr> proxies)
      : name_(std::move(name)), proxies_(std::move(proxies)) {}
  constant::Task<Result<>> Initial() override { co_return Result<>{}; }
  std::string Name() const override { return name_; }
  constant::provider::ProviderType Type() const override {
    return constant::provider::ProviderType::Proxy;
  }
  constant::Task<Result<>> Update() override { co_return Result<>{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::HTTP;
  }
  int Count() const override { return static_cast<int>(proxies_.size()); }
  constant::Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  // Hands out a copy of the vector, so a pick that came back here for the list would show up in
  // the allocation count.
  std::vector<ProxyPtr> Proxies() const override { return proxies_; }
  void RegisterHealthCheckTask(const std::string&, const constant::ExpectedStatus&,
                               const std::string&, unsigned) override {}
  void Touch() override { touched_.store(true, std::memory_order_relaxed); }
  std::uint32_t Version() const override { return 1; }

 private:
  std::string name_;
  std::vector<ProxyPtr> proxies_;
  std::atomic<bool> touched_{false};
};

// Two providers of 500 each; names "HK-n" and "US-n" alternate, and a tenth are "JP-n", which
// the filter leaves out.
std::vector<ProviderPtr> Providers() {
  std::vector<ProviderPtr> out;
  int n = 0;
  for (int p = 0; p < 2; ++p) {
    std::vector<ProxyPtr> list;
    // n runs on through both providers, from 0 to 1099, which keeps the names unique. Each block
    // of 550 holds 50 numbers with n % 11 == 10, so 500 of each provider's names pass the filter.
    for (int i = 0; i < 550; ++i, ++n) {
      // For example 9 gives "US-9", 10 gives "JP-10" and 12 gives "HK-12".
      std::string prefix = n % 11 == 10 ? "JP-" : (n % 2 ? "US-" : "HK-");
      veyra::adapter::outbound::DirectOption o;
      o.Name = prefix + std::to_string(n);
      list.push_back(veyra::adapter::NewProxy(veyra::adapter::outbound::NewDirectWithOption(o)));
    }
    out.push_back(std::make_shared<Provider>("p" + std::to_string(p), std::move(list)));
  }
  return out;
}

GroupCommonOption Option() {
  GroupCommonOption o;
  o.Name = "g";
  o.URL = "http://127.0.0.1:1/";
  o.Filter = "HK`US";
  return o;
}

constant::Metadata Record() {
  constant::Metadata m;
  m.Host = "www.example.com";
  m.DstPort = 443;
  return m;
}

void Pick(benchmark::State& state, std::shared_ptr<constant::ProxyAdapter> g) {
  const auto m = Record();
  benchmark::DoNotOptimize(g->Unwrap(m, true));  // builds and caches the lists
  // Read after the first pick, so what building the lists allocates is left out.
  std::uint64_t before = gAllocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(g->Unwrap(m, true));
  // kAvgIterations divides by the iteration count: 3,000 allocations over 1,000 picks are shown as
  // 3.
  state.counters["allocs_per_pick"] = benchmark::Counter(
      static_cast<double>(gAllocs.load() - before), benchmark::Counter::kAvgIterations);
  // Asked for only after the counter has been read, as this call may allocate. The group must
  // derive from GroupBase, or the cast gives null.
  state.counters["members"] =
      static_cast<double>(std::dynamic_pointer_cast<GroupBase>(g)->GetProxies(false).size());
}

void URLTestPick(benchmark::State& state) { Pick(state, *NewURLTest(Option(), Providers())); }
void ConsistentHashingPick(benchmark::State& state) {
  Pick(state, *NewLoadBalance(Option(), Providers(), "consistent-hashing"));
}
void RoundRobinPick(benchmark::State& state) {
  Pick(state, *NewLoadBalance(Option(), Providers(), "round-robin"));
}

BENCHMARK(URLTestPick);
BENCHMARK(ConsistentHashingPick);
BENCHMARK(RoundRobinPick);

}  // namespace
