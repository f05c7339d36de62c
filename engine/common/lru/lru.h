// A thread-safe bounded map with least-recently-used eviction and optional per-entry ages in
// whole seconds. Expired entries leave only during operations; there is no background work.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace veyra::lru {

// Current Unix time in whole seconds.
using Clock = std::function<std::int64_t()>;
using TimePoint = std::chrono::system_clock::time_point;

// The coarse clock is enough for whole seconds and far cheaper on every operation.
inline std::int64_t SystemSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

struct Settings {
  std::int64_t maxAge = 0;  // seconds; 0 or less: entries never age
  int maxSize = 0;          // 0 or less: unbounded
  bool updateAgeOnGet = false;
  bool staleReturn = false;
  Clock clock = SystemSeconds;
};

struct Option {
  std::function<void(Settings&)> apply;
};
inline Option WithSize(int n) {
  return {[n](Settings& s) { s.maxSize = n; }};
}
inline Option WithAge(std::int64_t seconds) {
  return {[seconds](Settings& s) { s.maxAge = seconds; }};
}
// Entries are never dropped for age; reads return them however old.
inline Option WithStale(bool stale) {
  return {[stale](Settings& s) { s.staleReturn = stale; }};
}
inline Option WithUpdateAgeOnGet() {
  return {[](Settings& s) { s.updateAgeOnGet = true; }};
}
inline Option WithClock(Clock c) {
  return {[c](Settings& s) { s.clock = c; }};
}

template <class F>
struct EvictOption {
  F fn;
};
// Called with (key, value) for each entry removed by eviction, expiry or Delete, under the
// cache's mutex: it must not call back into the cache.
template <class F>
EvictOption<F> WithEvict(F fn) {
  return {std::move(fn)};
}

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class LruCache {
 public:
  template <class... O>
  explicit LruCache(O&&... opts) {
    (Apply(std::forward<O>(opts)), ...);
  }
  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = GetLocked(key);
    if (it == lru_.end()) return std::nullopt;
    return it->value;
  }

  // The value and its expiry (Unix seconds as a time point).
  std::optional<std::pair<V, TimePoint>> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    auto it = GetLocked(key);
    if (it == lru_.end()) return std::nullopt;
    return std::pair<V, TimePoint>(it->value, ToTime(it->expires));
  }

  // Presence only: no expiry test, no change of recency.
  bool Exist(const K& key) {
    std::lock_guard lock(mu_);
    return cache_.count(key) > 0;
  }

  void Set(const K& key, V value) {
    std::lock_guard lock(mu_);
    SetLocked(key, std::move(value));
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::lock_guard lock(mu_);
    StoreLocked(
        key, std::move(value),
        std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count());
  }

  // (value, true) when present; otherwise stores ctor() and returns (it, false). The
  // constructor runs under the mutex.
  template <class F>
  std::pair<V, bool> GetOrStore(const K& key, F&& ctor) {
    std::lock_guard lock(mu_);
    if (auto it = GetLocked(key); it != lru_.end()) return {it->value, true};
    V v = ctor();
    SetLocked(key, v);
    return {std::move(v), false};
  }

  // fn(old, loaded) -> (new value, delete). Returns (new value, true), or (zero, false) when
  // fn asked for deletion. fn runs under the mutex.
  template <class F>
  std::pair<V, bool> Compute(const K& key, F&& fn) {
    std::lock_guard lock(mu_);
    auto it = GetLocked(key);
    bool loaded = it != lru_.end();
    static const V kZero{};
    auto [next, del] = fn(loaded ? it->value : kZero, loaded);
    if (del) {
      if (loaded) DeleteElement(it);
      return {V{}, false};
    }
    SetLocked(key, next);
    return {std::move(next), true};
  }

  void Delete(const K& key) {
    std::lock_guard lock(mu_);
    if (auto m = cache_.find(key); m != cache_.end()) DeleteElement(m->second);
  }

  // Empties the cache without callbacks; options stay.
  void Clear() {
    std::lock_guard lock(mu_);
    cache_.clear();
    lru_.clear();
  }

  // Replaces the target's entries by a copy of this cache's, in recency order, expired ones
  // included; no callbacks. Never clone two caches into each other at once.
  void CloneTo(LruCache& target) {
    if (&target == this) return;
    std::lock_guard lock(mu_);
    std::lock_guard lockTarget(target.mu_);
    target.cache_.clear();
    target.lru_.clear();
    for (const auto& e : lru_) {
      target.lru_.push_back(e);
      target.cache_.emplace(e.key, std::prev(target.lru_.end()));
    }
  }

 private:
  struct Entry {
    K key;
    V value;
    std::int64_t expires;
  };
  using List = std::list<Entry>;
  using Iter = typename List::iterator;

  void Apply(const Option& o) { o.apply(settings_); }
  template <class F>
  void Apply(EvictOption<F> o) {
    onEvict_ = std::move(o.fn);
  }

  static TimePoint ToTime(std::int64_t secs) { return TimePoint(std::chrono::seconds(secs)); }
  bool Ages() const { return settings_.maxAge > 0 && !settings_.staleReturn; }
  bool Expired(const Entry& e, std::int64_t now) const { return now >= e.expires; }

  Iter GetLocked(const K& key) {
    auto m = cache_.find(key);
    if (m == cache_.end()) return lru_.end();
    Iter it = m->second;
    if (Ages() && Expired(*it, settings_.clock())) {
      DeleteElement(it);
      MaybeDeleteOldest();
      return lru_.end();
    }
    lru_.splice(lru_.end(), lru_, it);
    if (settings_.maxAge > 0 && settings_.updateAgeOnGet)
      it->expires = settings_.clock() + settings_.maxAge;
    return it;
  }

  void SetLocked(const K& key, V value) {
    std::int64_t expires = settings_.maxAge > 0 ? settings_.clock() + settings_.maxAge : 0;
    StoreLocked(key, std::move(value), expires);
  }

  void StoreLocked(const K& key, V value, std::int64_t expires) {
    if (auto m = cache_.find(key); m != cache_.end()) {
      Iter it = m->second;
      lru_.splice(lru_.end(), lru_, it);
      it->value = std::move(value);
      it->expires = expires;
    } else {
      lru_.push_back(Entry{key, std::move(value), expires});
      cache_.emplace(key, std::prev(lru_.end()));
      if (settings_.maxSize > 0 && lru_.size() > static_cast<std::size_t>(settings_.maxSize))
        DeleteElement(lru_.begin());
    }
    MaybeDeleteOldest();
  }

  // Stops at the first live entry: the list is ordered by use, not by expiry.
  void MaybeDeleteOldest() {
    if (!Ages()) return;
    std::int64_t now = settings_.clock();
    while (!lru_.empty() && Expired(lru_.front(), now)) DeleteElement(lru_.begin());
  }

  void DeleteElement(Iter it) {
    cache_.erase(it->key);
    if (onEvict_) {
      Entry e = std::move(*it);
      lru_.erase(it);
      onEvict_(e.key, e.value);
    } else {
      lru_.erase(it);
    }
  }

  Settings settings_;
  std::function<void(const K&, const V&)> onEvict_;
  std::mutex mu_;
  List lru_;  // front: least recently used
  std::unordered_map<K, Iter, Hash, Eq> cache_;
};

}  // namespace veyra::lru
