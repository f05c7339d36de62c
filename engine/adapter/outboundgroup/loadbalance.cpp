/*
 * Picks a member for each connection with one of three strategies, chosen by name when the group
 * is made. A strategy is a function object built around the test address; LoadBalance::pick
 * fetches the current members and calls it. Consistent hashing keeps no state, round-robin shares
 * a locked position, and sticky sessions share a cache from key to index. All of them prefer a
 * member alive for the test address and fall back to the first one, so the member list must not be
 * empty.
 */
#include "engine/adapter/outboundgroup/loadbalance.h"

#include <libpsl.h>

#include <chrono>
#include <mutex>

#include "engine/adapter/outboundgroup/option.h"
#include "engine/common/errors/gofmt.h"
#include "engine/common/lru/lru.h"
#include "engine/common/utils/hash.h"

namespace veyra::adapter::outboundgroup {

namespace {

const psl_ctx_t* Psl() {
  // Loaded once, on first use, and kept for the life of the process. getKey copes with a null
  // result by going on to the destination address.
  static const psl_ctx_t* ctx = [] {
    // The list the system keeps current, else the one built into the library.
    const psl_ctx_t* c = psl_latest(nullptr);
    return c ? c : psl_builtin();
  }();
  return ctx;
}

std::uint64_t HashKey(std::string_view key) { return utils::MapHash(key); }

std::uint64_t SystemNanos() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

// Reduces the host to its registrable domain, so "a.example.com" and "b.example.com" share a key.
// A host without one, such as a bare public suffix, falls through to the destination address, and
// with neither the key is empty.
std::string getKey(const constant::Metadata& m) {
  if (!m.Host.empty()) {
    if (auto ip = netip::Addr::Parse(m.Host)) return m.Host;
    if (const psl_ctx_t* psl = Psl()) {
      // The list is matched in lower case.
      bool upper = false;
      for (char c : m.Host) upper |= c >= 'A' && c <= 'Z';
      if (!upper) {
        if (const char* reg = psl_registrable_domain(psl, m.Host.c_str())) return std::string(reg);
      } else {
        std::string lower = m.Host;
        for (auto& c : lower)
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // The library returns a pointer into the string it was given, so the result is copied
        // before `lower` goes away.
        if (const char* reg = psl_registrable_domain(psl, lower.c_str())) return std::string(reg);
      }
    }
  }
  if (m.DstIP.IsValid()) return m.DstIP.String();
  return {};
}

std::string getKeyWithSrcAndDst(const constant::Metadata& m) {
  std::string src = m.SrcIP.IsValid() ? m.SrcIP.String() : std::string();
  return src + getKey(m);
}

// Gives an index from 0 to buckets - 1, or -1 for no buckets. For key 0 and one bucket, b becomes
// 0, the key 1 and j 2^31, which ends the loop with 0. The jumps do not depend on `buckets`, so
// adding a bucket moves a key to the new one or not at all.
int jumpHash(std::uint64_t key, int buckets) {
  std::int64_t b = -1, j = 0;
  while (j < buckets) {
    b = j;
    key = key * 2862933555777941757ULL + 1;
    j = static_cast<std::int64_t>(
        static_cast<double>(b + 1) *
        (static_cast<double>(std::int64_t(1) << 31) / static_cast<double>((key >> 33) + 1)));
  }
  return static_cast<int>(b);
}

strategyFn strategyConsistentHashing(std::string url) {
  return [url = std::move(url)](const std::vector<ProxyPtr>& members, const constant::Metadata& m,
                                bool) -> ProxyPtr {
    std::uint64_t key = HashKey(getKey(m));
    int n = static_cast<int>(members.size());
    // Five probes with neighbouring keys come in the same order for a given key, so all
    // connections to one domain move to the same substitute.
    for (int i = 0; i < 5; ++i, ++key) {
      const ProxyPtr& p = members[static_cast<std::size_t>(jumpHash(key, n))];
      if (p->AliveForTestUrl(url)) return p;
    }
    for (const auto& p : members)
      if (p->AliveForTestUrl(url)) return p;
    return members.front();
  };
}

strategyFn strategyRoundRobin(std::string url) {
  struct State {
    std::mutex mu;
    std::size_t idx = 0;
  };
  // Held by shared pointer, so copies of the returned function advance one common position.
  auto st = std::make_shared<State>();
  return [url = std::move(url), st](const std::vector<ProxyPtr>& members, const constant::Metadata&,
                                    bool touch) -> ProxyPtr {
    std::lock_guard lock(st->mu);
    std::size_t n = members.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t at = (st->idx + i) % n;
      const ProxyPtr& p = members[at];
      if (p->AliveForTestUrl(url)) {
        // Moves past the member used: from position 1 of 3 with that member dead, i is 1 and the
        // new position is (1 + 1 + 1) % 3 = 0. The modulo also brings an old position back into a
        // shorter list.
        if (touch) st->idx = (st->idx + i + 1) % n;
        return p;
      }
    }
    return members.front();
  };
}

strategyFn strategyStickySessions(std::string url, std::function<std::uint64_t()> nowNs,
                                  std::function<std::int64_t()> seconds) {
  using Cache = lru::LruCache<std::uint64_t, int>;
  if (!nowNs) nowNs = SystemNanos;
  std::shared_ptr<Cache> cache =
      seconds ? std::make_shared<Cache>(lru::WithSize(1000), lru::WithAge(600),
                                        lru::WithClock(std::move(seconds)))
              : std::make_shared<Cache>(lru::WithSize(1000), lru::WithAge(600));
  return [url = std::move(url), cache, nowNs](const std::vector<ProxyPtr>& members,
                                              const constant::Metadata& m, bool) -> ProxyPtr {
    std::uint64_t key = HashKey(getKeyWithSrcAndDst(m));
    int n = static_cast<int>(members.size());
    auto stored = cache->Get(key);
    // An index stored when the list was longer is picked anew.
    bool present = stored && *stored >= 0 && *stored < n;
    // The time is mixed into the key so that repeated draws can differ; what makes a session stick
    // is the stored index, not the hash.
    int i = present ? *stored : jumpHash(key + nowNs(), n);
    for (int tries = 0; tries < 4; ++tries) {
      if (members[static_cast<std::size_t>(i)]->AliveForTestUrl(url)) {
        // Written only when the index is new or has changed, so an ordinary hit does not store it
        // again.
        if (!present || i != *stored) cache->Set(key, i);
        return members[static_cast<std::size_t>(i)];
      }
      i = jumpHash(key + nowNs(), n);
    }
    cache->Set(key, 0);
    return members.front();
  };
}

LoadBalance::LoadBalance(GroupBaseSettings s, Filters f, const GroupCommonOption& option,
                         strategyFn fn)
    : PickingGroup(std::move(s), std::move(f), option.DisableUDP, true, false),
      strategyFn_(std::move(fn)),
      testUrl_(option.URL),
      expectedStatus_(ExpectedStatusText(option.ExpectedStatus)),
      hidden_(option.Hidden),
      icon_(option.Icon) {}

ProxyPtr LoadBalance::pick(const constant::Metadata& m, bool touch) const {
  // The strategies work on references into this list, so it is held in a local until the pick has
  // been returned.
  Members members = GetMembers(touch);
  return strategyFn_(*members, m, touch);
}

Result<std::string> LoadBalance::MarshalJSON() const {
  auto j = BaseJSON();
  j["testUrl"] = testUrl_;
  j["expectedStatus"] = expectedStatus_;
  j["hidden"] = hidden_;
  j["icon"] = icon_;
  return j.dump();
}

Result<std::shared_ptr<LoadBalance>> NewLoadBalance(const GroupCommonOption& option,
                                                    std::vector<ProviderPtr> providers,
                                                    std::string_view strategy) {
  // The strategy is settled before the group is built, so an unknown name fails without creating
  // anything.
  strategyFn fn;
  if (strategy == "consistent-hashing")
    fn = strategyConsistentHashing(option.URL);
  else if (strategy == "round-robin")
    fn = strategyRoundRobin(option.URL);
  else if (strategy == "sticky-sessions")
    fn = strategyStickySessions(option.URL);
  else
    return Unexpected(Errorf("unsupported strategy: %s", strategy));
  return MakeGroup<LoadBalance>(option, constant::AdapterType::LoadBalance, std::move(providers),
                                std::move(fn));
}

}  // namespace veyra::adapter::outboundgroup
