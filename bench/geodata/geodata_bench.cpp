// Geo data: loading the "cn" list (100 000 records) out of a generated 40 MB GeoSite.dat with
// each loader and building its matcher, with the peak RSS growth of each (measured in a child
// process of its own, so the runs do not share a heap); and country lookups from 8 threads
// through the engine's reader beside bare MMDB_lookup_sockaddr on the same file.
#include <benchmark/benchmark.h>
#include <maxminddb.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "engine/common/errors/gofmt.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path.h"
#include "engine/log/log.h"
#include "tests/support/mmdb_writer.h"

namespace {

using namespace veyra;
namespace geodata = component::geodata;
namespace router = component::geodata::router;
namespace w = testing::mmdbw;

std::filesystem::path Home() {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("veyra-bench-geo-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    constant::SetHomeDir(d.string());
    log::SetLevel(log::LogLevel::Silent);
    return d;
  }();
  return dir;
}

void Record(router::GeoSite& e, std::mt19937& rng, int i) {
  auto* d = e.add_domain();
  int t = i % 10;
  d->set_type(t < 7   ? router::Domain::RootDomain
              : t < 9 ? router::Domain::Full
                      : router::Domain::Plain);
  d->set_value(Sprintf("h%d-%d.site%d%s", rng() % 1000000, i, i % 5000, i % 2 ? ".com" : ".cn"));
  if (i % 50 == 0) d->add_attribute()->set_key("ads");
}

// About 40 MB: 400 filler lists before "cn" and the rest after it. Written by a child process,
// so the heap it leaves behind does not lend resident pages to the measured loads.
const std::string& SiteFile() {
  static const std::string path = [] {
    std::string p = (Home() / "GeoSite.dat").string();
    pid_t pid = ::fork();
    if (pid == 0) {
      std::mt19937 rng(7);
      router::GeoSiteList l;
      std::size_t bytes = 0;
      for (int n = 0; bytes < 40'000'000; ++n) {
        auto* e = l.add_entry();
        bool cn = n == 400;
        e->set_country_code(cn ? std::string("cn") : Sprintf("x%d", n));
        int count = cn ? 100'000 : 2'000;
        for (int i = 0; i < count; ++i) Record(*e, rng, i);
        bytes += e->ByteSizeLong();
      }
      std::ofstream(p, std::ios::binary) << l.SerializeAsString();
      ::_exit(0);
    }
    ::waitpid(pid, nullptr, 0);
    return p;
  }();
  return path;
}

long StatusKiB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

struct ChildResult {
  double seconds = 0;
  long rssGrowthKiB = 0;
  long records = 0;
};

// Runs `fn` in a fresh child process; its peak RSS is reset first.
template <class F>
ChildResult InChild(F fn) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    long before = StatusKiB("VmRSS:");
    std::ofstream("/proc/self/clear_refs") << "5";
    auto t0 = std::chrono::steady_clock::now();
    long records = fn();
    ChildResult r{std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                  StatusKiB("VmHWM:") - before, records};
    (void)!::write(fds[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult r;
  (void)!::read(fds[0], &r, sizeof r);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return r;
}

// range(0): 0 standard, 1 memconservative; range(1): 0 load only, 1 load and succinct build,
// 2 load and mph build.
void BM_GeoSiteLoad(benchmark::State& state) {
  const std::string& file = SiteFile();
  const char* loader = state.range(0) ? "memconservative" : "standard";
  const int build = static_cast<int>(state.range(1));
  ChildResult last;
  for (auto _ : state) {
    last = InChild([&]() -> long {
      geodata::SetLoader(loader);
      geodata::SetSiteMatcher(build == 2 ? "mph" : "succinct");
      if (build == 0) {
        auto l = (*geodata::GetGeoDataLoader(loader))->LoadSiteByPath(file, "cn");
        return l ? static_cast<long>((*l)->size()) : -1;
      }
      auto m = geodata::LoadGeoSiteMatcher("cn");
      return m ? (*m)->Count() : -1;
    });
    state.SetIterationTime(last.seconds);
  }
  state.counters["rss_growth_MiB"] = static_cast<double>(last.rssGrowthKiB) / 1024.0;
  state.counters["records"] = static_cast<double>(last.records);
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e6;
  state.SetLabel(std::string(loader) + (build == 0   ? " load"
                                        : build == 1 ? " +succinct"
                                                     : " +mph"));
}
BENCHMARK(BM_GeoSiteLoad)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);

// A country database of 100 000 /24 networks (MaxMind-style records), and the addresses asked.
struct Country {
  std::string path;
  std::vector<std::uint32_t> addrs;
};
const Country& CountryDb() {
  static const Country c = [] {
    Country c;
    c.path = (Home() / "Country.mmdb").string();
    w::Writer db("GeoLite2-Country");
    std::mt19937 rng(11);
    const char* codes[] = {"US", "CN", "JP", "DE", "FR", "GB", "BR", "IN"};
    for (int i = 0; i < 100'000; ++i) {
      std::uint32_t net = (rng() & 0xffffff00u) | 0x01000000u;
      db.Insert(net, 24, w::Map({{"country", w::Map({{"iso_code", w::Str(codes[i % 8])}})}}));
      if (i % 10 == 0) c.addrs.push_back(net | (rng() & 0xff));
    }
    for (int i = 0; i < 10'000; ++i) c.addrs.push_back(rng());  // mostly misses
    std::ofstream(c.path, std::ios::binary) << db.Bytes();
    return c;
  }();
  return c;
}

void BM_CountryLookup(benchmark::State& state) {
  const Country& c = CountryDb();
  if (state.thread_index() == 0) component::mmdb::ReloadIP();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997, hits = 0;
  for (auto _ : state) {
    std::uint32_t a = htonl(c.addrs[i++ % c.addrs.size()]);
    auto codes =
        component::mmdb::LookupCode(std::span(reinterpret_cast<const std::uint8_t*>(&a), 4));
    hits += !codes.empty();
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountryLookup)->Threads(8)->UseRealTime();

void BM_BareMmdbLookupSockaddr(benchmark::State& state) {
  const Country& c = CountryDb();
  static MMDB_s db;
  static bool opened = MMDB_open(c.path.c_str(), MMDB_MODE_MMAP, &db) == MMDB_SUCCESS;
  if (!opened) {
    state.SkipWithError("cannot open the database");
    return;
  }
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 997, hits = 0;
  for (auto _ : state) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(c.addrs[i++ % c.addrs.size()]);
    int err = 0;
    auto r = MMDB_lookup_sockaddr(&db, reinterpret_cast<sockaddr*>(&sa), &err);
    hits += r.found_entry;
  }
  benchmark::DoNotOptimize(hits);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareMmdbLookupSockaddr)->Threads(8)->UseRealTime();

}  // namespace
