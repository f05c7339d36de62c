// Lookups of the rule matching structures at the sizes real lists reach, with the heap
// allocations each lookup makes counted.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "engine/component/cidr/ipcidr_set.h"
#include "engine/component/geodata/strmatcher/mph_matcher_group.h"
#include "engine/component/trie/domain_set.h"
#include "engine/component/trie/domain_trie.h"

namespace {

// Counts calls from all threads of the process. Relaxed order is enough, as the number guards no
// other data.
std::atomic<std::uint64_t> gAllocs{0};

}  // namespace

// Replaces the global operator new for the whole program. The default array form forwards here and
// is counted too, while over-aligned allocations use another overload and are not. A size of 0
// asks for 1 byte, because malloc(0) may return null, which would be taken for exhaustion.
void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace veyra::component;

// Must stay a power of two, because RunLookups wraps its index with a mask.
constexpr std::size_t kQueries = 1 << 14;

// Labels are 3 to 12 characters long. The index is 0 to 25, a letter, and one time in eight 10 is
// added: 20 + 10 = 30 picks '4'. The highest, 25 + 10 = 35, is still inside kChars.
std::string Label(std::mt19937_64& rng) {
  static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789-";
  std::string s(3 + rng() % 10, 'a');
  for (char& c : s) c = kChars[rng() % 26 + (rng() % 8 == 0 ? 10 : 0)];
  return s;
}

std::string Domain(std::mt19937_64& rng) {
  static constexpr const char* kTlds[] = {"com",  "net", "org", "io", "cn",  "de",  "ru", "co.uk",
                                          "info", "xyz", "top", "jp", "app", "dev", "tv", "me"};
  std::string d = Label(rng);
  if (rng() % 3 == 0) d = Label(rng) + "." + d;
  return d + "." + kTlds[rng() % std::size(kTlds)];
}

struct DomainData {
  std::vector<std::string> patterns;  // plain names, a third of them as +.name
  std::vector<std::string> queries;   // half covered, half not
};

// Built once, on the first call, and that call's n decides the size: a later call with another n
// gets the same data. The fixed seed repeats the same names from run to run.
const DomainData& Domains(std::size_t n) {
  static DomainData d = [n] {
    DomainData d;
    std::mt19937_64 rng(1);
    d.patterns.reserve(n);
    for (std::size_t i = 0; i < n; ++i) d.patterns.push_back((i % 3 ? "" : "+.") + Domain(rng));
    for (std::size_t i = 0; i < kQueries; ++i) {
      const std::string& p = d.patterns[rng() % n];
      std::string base = p.starts_with("+.") ? p.substr(2) : p;
      if (i % 2) {
        d.queries.push_back(Domain(rng));  // almost surely absent
      } else if (p.starts_with("+.")) {
        d.queries.push_back("www." + base);
      } else {
        d.queries.push_back(base);
      }
    }
    return d;
  }();
  return d;
}

using Trie = trie::DomainTrie<std::monostate>;

// Built on first use and shared by the trie and domain set benchmarks. They call it before their
// timed loops, so filling it with a million patterns is not measured. Optimize runs after the last
// insert.
const Trie& BigTrie() {
  static Trie t = [] {
    Trie t;
    for (const auto& p : Domains(1'000'000).patterns) (void)t.Insert(p, {});
    t.Optimize();
    return t;
  }();
  return t;
}

// The argument is the number of distinct queries cycled through: a few dozen stay in the cache
// (popular names), the full set of 16384 mostly does not.
template <class Q, class F>
void RunLookups(benchmark::State& state, const std::vector<Q>& queries, F lookup) {
  // The mask works only if the argument is a power of two no larger than the query list: with 32
  // the mask is 31, and index 31 is followed by 32 & 31 = 0.
  std::size_t i = 0, hits = 0, mask = static_cast<std::size_t>(state.range(0)) - 1;
  // Read after the queries and the structure exist, so building them is not charged to the
  // lookups.
  std::uint64_t before = gAllocs.load();
  for (auto _ : state) {
    hits += lookup(queries[i]);
    i = (i + 1) & mask;
  }
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before) / state.iterations());
  // Shows how much of the work was successful lookups, since hits and misses can cost differently.
  state.counters["hit%"] = benchmark::Counter(100.0 * hits / state.iterations());
}

void BM_DomainTrieSearch(benchmark::State& state) {
  const Trie& t = BigTrie();
  RunLookups(state, Domains(1'000'000).queries,
             [&](const std::string& q) { return t.Search(q) != nullptr; });
}

void BM_DomainSetHas(benchmark::State& state) {
  // Static, so the repetitions and the different arguments reuse one set instead of converting the
  // trie again.
  static auto set = BigTrie().NewDomainSet();
  RunLookups(state, Domains(1'000'000).queries, [&](const std::string& q) { return set->Has(q); });
}

void BM_DomainSetRead(benchmark::State& state) {
  static std::string bin = [] {
    std::string b;
    BigTrie().NewDomainSet()->WriteBin(b);
    return b;
  }();
  for (auto _ : state) {
    // A new span for each pass, so every read starts at the first byte of the same serialised set.
    std::span<const std::uint8_t> in(reinterpret_cast<const std::uint8_t*>(bin.data()), bin.size());
    benchmark::DoNotOptimize(trie::ReadDomainSetBin(in));
  }
  state.counters["bytes"] = static_cast<double>(bin.size());
}

struct IpData {
  cidr::IpCidrSet set;
  std::vector<veyra::netip::Addr> queries;
};

// One entry in five is an IPv6 prefix of /32 to /64, the rest are IPv4 prefixes of /16 to /32.
// Merge runs once, after all prefixes are added and before any lookup.
const IpData& Ips() {
  static IpData d = [] {
    IpData d;
    std::mt19937_64 rng(2);
    for (int i = 0; i < 100'000; ++i) {
      if (i % 5 == 0) {
        std::array<std::uint8_t, 16> b{0x20, 0x01};
        // Bytes 2 to 7 are enough, because no prefix here is longer than 64 bits.
        for (int k = 2; k < 8; ++k) b[k] = static_cast<std::uint8_t>(rng());
        (void)d.set.AddIpCidr(veyra::netip::Prefix(veyra::netip::Addr::From16(b), 32 + rng() % 33));
      } else {
        auto v = static_cast<std::uint32_t>(rng());
        veyra::netip::Addr a = veyra::netip::Addr::From4(
            {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
        (void)d.set.AddIpCidr(veyra::netip::Prefix(a, 16 + rng() % 17));
      }
    }
    (void)d.set.Merge();
    for (std::size_t i = 0; i < kQueries; ++i) {
      // Queries are drawn independently of the prefixes, so the hit rate is whatever the ranges
      // happen to cover. IPv6 ones share the first two bytes with the stored prefixes, so they are
      // not all trivially outside.
      if (i % 4 == 0) {
        std::array<std::uint8_t, 16> b{0x20, 0x01};
        for (int k = 2; k < 16; ++k) b[k] = static_cast<std::uint8_t>(rng());
        d.queries.push_back(veyra::netip::Addr::From16(b));
      } else {
        // The number is split from the high byte down: 0x7F000001 becomes 127.0.0.1.
        auto v = static_cast<std::uint32_t>(rng());
        d.queries.push_back(veyra::netip::Addr::From4(
            {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)}));
      }
    }
    return d;
  }();
  return d;
}

void BM_IpCidrSetContains(benchmark::State& state) {
  const IpData& d = Ips();
  RunLookups(state, d.queries, [&](const veyra::netip::Addr& a) { return d.set.IsContain(a); });
  state.counters["ranges"] = static_cast<double>(d.set.Size());
}

const DomainData& MphDomains() {
  static DomainData d = [] {
    DomainData d;
    std::mt19937_64 rng(3);
    for (int i = 0; i < 100'000; ++i) d.patterns.push_back(Domain(rng));
    for (std::size_t i = 0; i < kQueries; ++i) {
      const std::string& p = d.patterns[rng() % d.patterns.size()];
      d.queries.push_back(i % 2 ? Domain(rng) : (i % 4 ? "www." + p : p));
    }
    return d;
  }();
  return d;
}

// Patterns alternate between Full at even positions and Domain at odd ones. Build comes after the
// last AddPattern and before any Match.
geodata::strmatcher::MphMatcherGroup BuildMph() {
  geodata::strmatcher::MphMatcherGroup g;
  const auto& pats = MphDomains().patterns;
  for (std::size_t i = 0; i < pats.size(); ++i)
    (void)g.AddPattern(pats[i],
                       i % 2 ? geodata::strmatcher::Type::Domain : geodata::strmatcher::Type::Full);
  g.Build();
  return g;
}

void BM_MphGroupMatch(benchmark::State& state) {
  static auto g = BuildMph();
  RunLookups(state, MphDomains().queries,
             [&](const std::string& q) { return !g.Match(q).empty(); });
}

// The names are generated before the loop, so an iteration times only adding the patterns and
// building the group.
void BM_MphGroupBuild(benchmark::State& state) {
  (void)MphDomains();
  for (auto _ : state) benchmark::DoNotOptimize(BuildMph());
}

// Other processes share the machine, so the fastest repetition is reported beside the median.
#define LOOKUP_BENCH(f)                                                                       \
  BENCHMARK(f)                                                                                \
      ->Arg(32)                                                                               \
      ->Arg(1024)                                                                             \
      ->Arg(kQueries)                                                                         \
      ->Repetitions(7)                                                                        \
      ->ComputeStatistics(                                                                    \
          "min",                                                                              \
          [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }) \
      ->ReportAggregatesOnly(true)
LOOKUP_BENCH(BM_DomainTrieSearch);
LOOKUP_BENCH(BM_DomainSetHas);
BENCHMARK(BM_DomainSetRead)->Unit(benchmark::kMillisecond);
LOOKUP_BENCH(BM_IpCidrSetContains);
LOOKUP_BENCH(BM_MphGroupMatch);
// Each iteration adds 100000 patterns, so the count is fixed at three rather than left to the
// library to choose.
BENCHMARK(BM_MphGroupBuild)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
