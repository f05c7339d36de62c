// The persistent fake-IP pool from 8 threads beside raw LMDB with the same file settings:
// new mappings per second (the pool's queued writes, committed in batches, against one put
// and commit per mapping) and reverse lookups per second (LookBack against a bare mdb_get in a
// renewed read transaction). Each iteration ends when every write is in the file.
#include <benchmark/benchmark.h>
#include <lmdb.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/component/fakeip/pool.h"
#include "engine/component/profile/cachefile/cache_file.h"
#include "engine/log/log.h"

namespace {

namespace cachefile = veyra::component::profile::cachefile;
using veyra::component::fakeip::Pool;
using veyra::netip::Addr;

constexpr int kThreads = 8;
// One pool iteration makes 8 * 2000 = 16000 mappings; the raw one makes 8 * (2000 / 8) = 2000.
constexpr int kMappingsPerThread = 2000;
constexpr int kLookupsPerThread = 50000;
constexpr int kPopulated = 100000;

// mkdtemp rewrites the X's in place, so the template has to be a mutable string; the result is
// copied out before that string goes away.
std::string TempDir() {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / "veyra-bench-fakeip-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

// Each thread calls its own copy of `fn` with its index 0 to 7. All are joined before the return,
// so the callers' lambdas can capture locals by reference.
template <class F>
void RunThreads(F fn) {
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(fn, t);
  for (auto& th : threads) th.join();
}

// Callers install the cache file with SetCache before building a pool, and destroy the pool before
// removing the cache again.
std::unique_ptr<Pool> PersistentPool() {
  auto pool = Pool::New({*veyra::netip::Prefix::Parse("10.0.0.0/8"),
                         {},
                         veyra::constant::FilterMode::FilterBlackList,
                         1000,
                         true});
  return pool ? std::move(*pool) : nullptr;
}

// The thread index keeps names from different threads apart: Host(3, 17) is "t3-17.example.com".
std::string Host(int thread, long i) {
  return "t" + std::to_string(thread) + "-" + std::to_string(i) + ".example.com";
}

// LMDB opened as the cache file opens it.
struct RawEnv {
  explicit RawEnv(const std::string& path) {
    mdb_env_create(&env);
    // Named databases such as "fakeip" can be opened only if a maximum is set before mdb_env_open.
    mdb_env_set_maxdbs(env, 4);
    // 1 GiB is the ceiling the data may grow to.
    mdb_env_set_mapsize(env, std::size_t{1} << 30);
    // The path is the data file itself, not a directory. NOMETASYNC leaves out the meta page flush
    // at commit, and NOTLS ties a reader slot to its transaction object instead of to the thread.
    mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOMETASYNC | MDB_NOTLS, 0600);
    MDB_txn* txn;
    // MDB_CREATE needs a write transaction, and the handle is usable by other transactions only
    // after this one commits.
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, "fakeip", MDB_CREATE, &dbi);
    mdb_txn_commit(txn);
  }
  ~RawEnv() { mdb_env_close(env); }
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
};

// `round` makes every name new: in round 2, thread 5 asks for t5-4000 to t5-5999, so no lookup is
// answered by a mapping from an earlier iteration.
void BM_NewMappings_Pool(benchmark::State& state) {
  veyra::log::SetOutput([](std::string_view) {});
  std::string dir = TempDir();
  cachefile::SetCache(cachefile::CacheFile::Open(dir + "/cache.db"));
  auto pool = PersistentPool();
  long round = 0;
  for (auto _ : state) {
    RunThreads([&](int t) {
      for (int i = 0; i < kMappingsPerThread; ++i)
        benchmark::DoNotOptimize(pool->Lookup(Host(t, round * kMappingsPerThread + i)));
    });
    // The flush is inside the timed loop, so the cost of the queued writes is counted.
    cachefile::Cache()->Flush();
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kMappingsPerThread);
  pool.reset();
  cachefile::SetCache(nullptr);
  std::filesystem::remove_all(dir);
}
// Real time is used because the work runs in other threads while the benchmark's own thread waits
// in join.
BENCHMARK(BM_NewMappings_Pool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_NewMappings_RawLMDB(benchmark::State& state) {
  std::string dir = TempDir();
  auto raw = std::make_unique<RawEnv>(dir + "/cache.db");
  // Shared by all threads and iterations, so each mapping gets a key of its own, starting at
  // 10.0.0.4.
  std::atomic<std::uint32_t> next{4};
  for (auto _ : state) {
    RunThreads([&](int t) {
      for (int i = 0; i < kMappingsPerThread / 8; ++i) {
        std::uint32_t n = next++;
        // The low 24 bits of n follow the 10: n = 260 gives 10.0.1.4.
        std::uint8_t key[4] = {10, static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
        std::string host = Host(t, n);
        MDB_val k{4, key}, v{host.size(), host.data()};
        MDB_txn* txn;
        // LMDB allows one write transaction at a time, so the threads queue here until the current
        // writer commits.
        mdb_txn_begin(raw->env, nullptr, 0, &txn);
        mdb_put(txn, raw->dbi, &k, &v, 0);
        mdb_txn_commit(txn);
      }
    });
  }
  // Fewer mappings per round: one commit each is slow.
  state.SetItemsProcessed(state.iterations() * kThreads * (kMappingsPerThread / 8));
  // The environment is closed before its directory is deleted.
  raw.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_NewMappings_RawLMDB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

// A cache file holding kPopulated mappings, made once for both lookup benchmarks.
const std::string& PopulatedFile() {
  // The static's initializer runs once, on the first call; later calls only return the path.
  static const std::string path = [] {
    veyra::log::SetOutput([](std::string_view) {});
    std::string p = TempDir() + "/cache.db";
    cachefile::SetCache(cachefile::CacheFile::Open(p));
    auto pool = PersistentPool();
    // One thread fills the pool in order, because PopulatedAddr counts on consecutive addresses
    // from 10.0.0.4.
    for (int i = 0; i < kPopulated; ++i) pool->Lookup(Host(0, i));
    pool->StoreState();  // without a saved position the next pool would flush the mappings
    pool.reset();
    // LMDB must not have the same file open twice in one process, so it is closed here before a
    // benchmark opens it again.
    cachefile::Cache()->Close();
    cachefile::SetCache(nullptr);
    return p;
  }();
  return path;
}

Addr PopulatedAddr(std::uint32_t i) {
  std::uint32_t n = 4 + i % kPopulated;  // 10.0.0.4 onwards
  return Addr::From4({10, static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
                      static_cast<std::uint8_t>(n)});
}

void BM_ReverseLookups_Pool(benchmark::State& state) {
  const std::string& path = PopulatedFile();
  cachefile::SetCache(cachefile::CacheFile::Open(path));
  auto pool = PersistentPool();
  std::atomic<long> misses{0};
  for (auto _ : state) {
    RunThreads([&](int t) {
      // Fixed seeds give both lookup benchmarks the same address sequences. The + 1 matters: this
      // generator treats seed 0 as 1, so threads 0 and 1 would otherwise ask for the same
      // addresses.
      std::minstd_rand rng(t + 1);
      for (int i = 0; i < kLookupsPerThread; ++i) {
        auto host = pool->LookBack(PopulatedAddr(rng()));
        if (!host) ++misses;
        benchmark::DoNotOptimize(host);
      }
    });
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kLookupsPerThread);
  // Should be zero; a higher count means the rate includes lookups that found nothing.
  state.counters["misses"] = static_cast<double>(misses);
  pool.reset();
  cachefile::Cache()->Close();
  cachefile::SetCache(nullptr);
}
BENCHMARK(BM_ReverseLookups_Pool)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

void BM_ReverseLookups_RawLMDB(benchmark::State& state) {
  RawEnv raw(PopulatedFile());
  std::atomic<long> misses{0};
  for (auto _ : state) {
    RunThreads([&](int t) {
      std::minstd_rand rng(t + 1);
      MDB_txn* txn;
      // Each thread begins one read transaction and resets it at once, since mdb_txn_renew needs a
      // reset handle. The loop then takes a fresh snapshot per lookup without allocating a
      // transaction each time.
      mdb_txn_begin(raw.env, nullptr, MDB_RDONLY, &txn);
      mdb_txn_reset(txn);
      for (int i = 0; i < kLookupsPerThread; ++i) {
        Addr ip = PopulatedAddr(rng());
        auto b = ip.Bytes();
        // MDB_val has no const pointer, hence the cast; mdb_get only reads the key. `b` has to
        // live until that call.
        MDB_val k{b.size(), const_cast<std::uint8_t*>(b.data())}, v;
        mdb_txn_renew(txn);
        std::string host;  // copied out before the snapshot is released, as any reader must
        if (mdb_get(txn, raw.dbi, &k, &v) == 0)
          host.assign(static_cast<const char*>(v.mv_data), v.mv_size);
        else
          ++misses;
        // Releases the snapshot, after which the memory `v` points to may be reused.
        mdb_txn_reset(txn);
        benchmark::DoNotOptimize(host);
      }
      // A reset handle still has to be freed, and before `raw` closes the environment.
      mdb_txn_abort(txn);
    });
  }
  state.SetItemsProcessed(state.iterations() * kThreads * kLookupsPerThread);
  state.counters["misses"] = static_cast<double>(misses);
}
BENCHMARK(BM_ReverseLookups_RawLMDB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace
