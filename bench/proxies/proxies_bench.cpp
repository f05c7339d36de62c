// Ordering the members of one large group: by name with the keys already made, by name with
// fresh keys, and by delay with many absent and failed delays.
#include <benchmark/benchmark.h>

#include <map>
#include <random>

#include "app/controller/proxies_rules.h"

namespace {

using veyra::app::controller::PinyinKeys;
using veyra::app::model::Proxy;

// Makes a list of members with mixed-script names from a fixed seed, so each benchmark sorts the
// same 2,000 entries in the same starting order. The two name benchmarks differ only in where the
// key cache lives: outside the loop and filled beforehand, or new in each iteration. The delay
// benchmark looks its values up in a map prepared before the loop.
std::vector<Proxy> Members(std::size_t n) {
  static const char* prefixes[] = {"香港 ",          "日本 ", "Singapore ",
                                   "united states ", "台湾 ", "🇩🇪 "};
  std::vector<Proxy> out;
  std::mt19937 random(1);
  for (std::size_t i = 0; i < n; ++i) {
    Proxy p;
    p.name = std::string(prefixes[random() % 6]) + std::to_string(random() % 10000);
    p.type = "Shadowsocks";
    out.push_back(p);
  }
  return out;
}

void SortByNameWarmKeys(benchmark::State& state) {
  const auto members = Members(2000);
  PinyinKeys keys;
  // This untimed sort fills `keys`, so the loop finds them made.
  veyra::app::controller::sortProxiesByName(members, keys);
  for (auto _ : state)
    benchmark::DoNotOptimize(veyra::app::controller::sortProxiesByName(members, keys));
}
BENCHMARK(SortByNameWarmKeys)->Unit(benchmark::kMillisecond);

void SortByNameColdKeys(benchmark::State& state) {
  const auto members = Members(2000);
  for (auto _ : state) {
    // Made inside the loop, so no key outlives its iteration.
    PinyinKeys keys;
    benchmark::DoNotOptimize(veyra::app::controller::sortProxiesByName(members, keys));
  }
}
BENCHMARK(SortByNameColdKeys)->Unit(benchmark::kMillisecond);

void SortByDelay(benchmark::State& state) {
  const auto members = Members(2000);
  std::map<std::string, std::optional<std::int64_t>> delays;
  std::mt19937 random(2);
  for (const auto& m : members) {
    // Of the ten values, 0 to 2 store -1, 3 to 7 store a delay from 0 to 899, and 8 and 9 store
    // nothing.
    const int r = static_cast<int>(random() % 10);
    if (r < 3)
      delays[m.name] = -1;
    else if (r < 8)
      delays[m.name] = static_cast<std::int64_t>(random() % 900);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(veyra::app::controller::sortProxiesByDelay(
        members, [&](const std::string& n) -> std::optional<std::int64_t> {
          // Uses find because operator[] would insert the absent names and so change the data
          // between iterations.
          auto it = delays.find(n);
          return it == delays.end() ? std::nullopt : it->second;
        }));
}
BENCHMARK(SortByDelay)->Unit(benchmark::kMillisecond);

}  // namespace
