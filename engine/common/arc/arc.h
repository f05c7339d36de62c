// A thread-safe bounded map with adaptive replacement: resident entries seen once (T1) or
// more (T2), plus ghost lists (B1, B2) that remember keys recently pushed out of each. A ghost
// hit moves the target size of T1 towards the side that would have kept the key. Each entry
// carries an expiry that is stored and returned, never enforced.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace veyra::arc {

using TimePoint = std::chrono::system_clock::time_point;

struct Option {
  std::function<void(int&)> apply;  // applied to the capacity
};
inline Option WithSize(int n) {
  return {[n](int& c) { c = n; }};
}

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class ARC {
 public:
  // The capacity must be at least 1 (throws std::invalid_argument otherwise).
  template <class... O>
  explicit ARC(const O&... opts) {
    (opts.apply(c_), ...);
    if (c_ < 1) throw std::invalid_argument("arc: capacity must be at least 1");
  }
  ARC(const ARC&) = delete;
  ARC& operator=(const ARC&) = delete;

  std::optional<V> Get(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    if (!e) return std::nullopt;
    return e->value;
  }

  std::optional<std::pair<V, TimePoint>> GetWithExpire(const K& key) {
    std::lock_guard lock(mu_);
    Entry* e = GetLocked(key);
    if (!e) return std::nullopt;
    return std::pair<V, TimePoint>(e->value, TimePoint(std::chrono::seconds(e->expires)));
  }

  void SetWithExpire(const K& key, V value, TimePoint expires) {
    std::int64_t secs =
        std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) {
      Entry& e = it->second;
      if (e.ghost) ++len_;
      e.value = std::move(value);
      e.ghost = false;
      e.expires = secs;
      Req(e);
      return;
    }
    ++len_;
    auto [it, inserted] = cache_.try_emplace(key);
    Entry& e = it->second;
    e.key = &it->first;
    e.value = std::move(value);
    e.expires = secs;
    Req(e);
  }

  // Entries that hold a value (ghosts excluded).
  int Len() {
    std::lock_guard lock(mu_);
    return len_;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    p_ = 0;
    for (auto* l : {&t1_, &b1_, &t2_, &b2_}) l->clear();
    len_ = 0;
    cache_.clear();
  }

 private:
  enum class Where { None, T1, B1, T2, B2 };
  struct Entry;
  using List = std::list<Entry*>;  // front: most recently used
  struct Entry {
    const K* key = nullptr;
    V value{};
    Where where = Where::None;
    typename List::iterator el;
    bool ghost = false;
    std::int64_t expires = 0;
  };

  List& ListOf(Where w) {
    switch (w) {
      case Where::T1:
        return t1_;
      case Where::B1:
        return b1_;
      case Where::T2:
        return t2_;
      default:
        return b2_;
    }
  }
  int Size(const List& l) const { return static_cast<int>(l.size()); }

  // A hit on a ghost adapts and reorders like any request but reports not found.
  Entry* GetLocked(const K& key) {
    auto it = cache_.find(key);
    if (it == cache_.end()) return nullptr;
    Entry& e = it->second;
    Req(e);
    return e.ghost ? nullptr : &e;
  }

  void Req(Entry& e) {
    switch (e.where) {
      case Where::T1:
      case Where::T2:
        SetMRU(e, Where::T2);
        return;
      case Where::B1: {
        int d = Size(b1_) >= Size(b2_) ? 1 : Size(b2_) / Size(b1_);
        p_ = std::min(p_ + d, c_);
        Replace(e);
        SetMRU(e, Where::T2);
        return;
      }
      case Where::B2: {
        int d = Size(b2_) >= Size(b1_) ? 1 : Size(b1_) / Size(b2_);
        p_ = std::max(p_ - d, 0);
        Replace(e);
        SetMRU(e, Where::T2);
        return;
      }
      case Where::None:
        break;
    }
    int t1b1 = Size(t1_) + Size(b1_);
    int total = t1b1 + Size(t2_) + Size(b2_);
    if (t1b1 == c_) {
      if (Size(t1_) < c_) {
        DelLRU(b1_);
        Replace(e);
      } else {
        DelLRU(t1_);
      }
    } else if (t1b1 < c_ && total >= c_) {
      if (total == 2 * c_) DelLRU(b2_);
      Replace(e);
    }
    SetMRU(e, Where::T1);
  }

  // Demotes one resident entry to its ghost list. When the list the rule picks is empty, the
  // other one gives instead; with both empty nothing happens.
  void Replace(const Entry& requester) {
    bool fromT1 =
        !t1_.empty() && (Size(t1_) > p_ || (requester.where == Where::B2 && Size(t1_) == p_));
    if (!fromT1 && t2_.empty()) fromT1 = !t1_.empty();
    if (fromT1) {
      Demote(t1_, Where::B1);
    } else if (!t2_.empty()) {
      Demote(t2_, Where::B2);
    }
  }

  void Demote(List& from, Where to) {
    Entry& e = *from.back();
    if (!e.ghost) {
      --len_;
      e.ghost = true;
      e.value = V{};
    }
    SetMRU(e, to);
  }

  void DelLRU(List& l) {
    if (l.empty()) return;
    Entry* e = l.back();
    l.pop_back();
    if (!e->ghost) --len_;
    K key = *e->key;
    cache_.erase(key);
  }

  void SetMRU(Entry& e, Where to) {
    if (e.where != Where::None) ListOf(e.where).erase(e.el);
    List& l = ListOf(to);
    l.push_front(&e);
    e.el = l.begin();
    e.where = to;
  }

  std::mutex mu_;
  int p_ = 0;
  int c_ = 0;
  int len_ = 0;
  List t1_, b1_, t2_, b2_;
  // Node-based: entries keep their address while the map grows.
  std::unordered_map<K, Entry, Hash, Eq> cache_;
};

}  // namespace veyra::arc
