// Logging from many threads with and without subscribers, byte block recycling, and LRU
// cache reads and writes at the size of the large engine caches.
#include <benchmark/benchmark.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/lru/lru.h"
#include "engine/common/pool/allocator.h"
#include "engine/log/log.h"

namespace {

using namespace veyra;

// Printed lines are formatted in full and then discarded, so the numbers show the engine's own
// cost, not the terminal's. Subscribers drain on their own threads, as the engine control's do.
class LogFixture {
 public:
  // Each subscriber gets its own thread that loops in Receive until it returns something false, so
  // the queues are drained while the benchmark logs. With 0 subscribers no thread starts and only
  // the output sink is left.
  explicit LogFixture(int subscribers) {
    log::SetOutput([](std::string_view line) { benchmark::DoNotOptimize(line.data()); });
    log::SetLevel(log::LogLevel::Info);
    for (int i = 0; i < subscribers; ++i) {
      auto sub = log::Subscribe();
      subs_.push_back(sub);
      readers_.emplace_back([sub] {
        while (sub->Receive()) {
        }
      });
    }
  }
  // Unsubscribing has to come before the joins: a reader leaves its loop only when Receive yields
  // a false value, so joining first would wait on threads that still have a live subscription.
  ~LogFixture() {
    for (auto& s : subs_) log::UnSubscribe(s);
    for (auto& r : readers_) r.join();
    log::SetOutput(nullptr);
  }
  std::uint64_t Dropped() const {
    std::uint64_t n = 0;
    for (auto& s : subs_) n += s->Dropped();
    return n;
  }

 private:
  std::vector<log::Subscription> subs_;
  std::vector<std::thread> readers_;
};

// Shared by the threads of one run, but only thread 0 creates, reads and deletes it. The other
// threads just log.
LogFixture* gLog = nullptr;

void BM_Log(benchmark::State& state) {
  if (state.thread_index() == 0) gLog = new LogFixture(static_cast<int>(state.range(0)));
  // Benchmark's threads start together after the setup above.
  int i = 0;
  for (auto _ : state)
    log::Infoln("[TCP] %s --> %s match %s using %s", "127.0.0.1:5000", "example.com:443", "Match",
                std::to_string(i++));
  state.SetItemsProcessed(state.iterations());
  // The timed loop ends at a barrier for all threads, so nobody is still logging when thread 0
  // tears the fixture down. The dropped total must be read before the delete, because it lives in
  // the subscriptions.
  if (state.thread_index() == 0) {
    state.counters["dropped"] = static_cast<double>(gLog->Dropped());
    delete gLog;
    gLog = nullptr;
  }
}
// The argument is the number of subscribers. Real time is used because the threads contend with
// each other, and waiting would not show up as CPU time.
BENCHMARK(BM_Log)->Arg(0)->Arg(2)->Threads(8)->UseRealTime();
BENCHMARK(BM_Log)->Arg(0)->Arg(2)->Threads(1)->UseRealTime();

void BM_PoolGetPut(benchmark::State& state) {
  auto size = state.range(0);
  for (auto _ : state) {
    // The block goes back before the next Get, so each thread holds at most one at a time.
    pool::Bytes b = pool::Get(size);
    benchmark::DoNotOptimize(b.data());
    (void)pool::Put(std::move(b));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetPut)->Arg(1500)->Arg(20480)->Threads(1);
BENCHMARK(BM_PoolGetPut)->Arg(1500)->Arg(20480)->Threads(8)->UseRealTime();

// The baseline for BM_PoolGetPut at the same sizes. The bytes stay uninitialised, and
// DoNotOptimize keeps the compiler from removing the unused new and delete pair.
void BM_NewDelete(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = new std::byte[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDelete)->Arg(1500)->Arg(20480);

constexpr int kEntries = 100'000;

void BM_LruGetHit(benchmark::State& state) {
  lru::LruCache<std::uint64_t, std::uint64_t> c(lru::WithSize(kEntries));
  for (std::uint64_t i = 0; i < kEntries; ++i) c.Set(i, i);
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> keys(4096);
  // Keys are drawn below kEntries, the range just stored, and before the loop, so the generator's
  // cost is not timed.
  for (auto& k : keys) k = rng() % kEntries;
  std::size_t i = 0;
  // 4096 is a power of two, so the mask wraps the index: 4095 is followed by 0.
  for (auto _ : state) benchmark::DoNotOptimize(c.Get(keys[i++ & 4095]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruGetHit);

void BM_LruSetEvict(benchmark::State& state) {
  lru::LruCache<std::uint64_t, std::uint64_t> c(lru::WithSize(kEntries));
  for (std::uint64_t i = 0; i < kEntries; ++i) c.Set(i, i);
  // Keys 0 to 99999 are already stored, so counting on from 100000 never repeats a key.
  std::uint64_t next = kEntries;
  for (auto _ : state) {
    c.Set(next, next);  // every store evicts the oldest
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruSetEvict);

void BM_LruSetExisting(benchmark::State& state) {
  lru::LruCache<std::string, std::uint64_t> c(lru::WithSize(kEntries), lru::WithAge(600));
  std::vector<std::string> keys;
  for (int i = 0; i < kEntries; ++i) keys.push_back("host-" + std::to_string(i) + ".example.com");
  for (int i = 0; i < kEntries; ++i) c.Set(keys[i], i);
  std::mt19937_64 rng(2);
  std::size_t i = 0;
  std::vector<std::uint32_t> idx(4096);
  // Indices are drawn ahead of time and point at keys stored above, so the loop overwrites entries
  // and builds no strings.
  for (auto& k : idx) k = static_cast<std::uint32_t>(rng() % kEntries);
  for (auto _ : state) {
    c.Set(keys[idx[i & 4095]], i);
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LruSetExisting);

}  // namespace
