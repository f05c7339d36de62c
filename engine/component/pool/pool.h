// A pool of reusable objects (idle protocol connections): a bounded idle queue, an optional
// maximum idle age and an eviction callback for what leaves it unused.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/errors/error.h"
#include "engine/context/context.h"

namespace veyra::component::pool {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

struct Settings {
  std::size_t size = 10;
  std::int64_t maxAgeMs = 0;  // 0: entries never expire
  Clock clock = [] { return std::chrono::steady_clock::now(); };
};
struct Option {
  std::function<void(Settings&)> apply;
};
inline Option WithSize(std::size_t n) {
  return {[n](Settings& s) { s.size = n; }};
}
inline Option WithAge(std::int64_t ms) {
  return {[ms](Settings& s) { s.maxAgeMs = ms; }};
}
inline Option WithClock(Clock c) {
  return {[c](Settings& s) { s.clock = c; }};
}

template <class F>
struct EvictOption {
  F fn;
};
// Called with each element that leaves the pool unused; runs without the pool's lock.
template <class F>
EvictOption<F> WithEvict(F fn) {
  return {std::move(fn)};
}

template <class T>
class Pool {
 public:
  using Factory = std::function<boost::asio::awaitable<Result<T>>(context::Context)>;

  template <class... O>
  explicit Pool(Factory factory, O&&... opts) : factory_(std::move(factory)) {
    (Apply(std::forward<O>(opts)), ...);
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // What is still idle is evicted.
  ~Pool() {
    std::deque<Entry> rest;
    {
      std::lock_guard lock(mu_);
      rest.swap(idle_);
    }
    for (auto& e : rest) Evict(std::move(e.elm));
  }

  // An idle element not older than the age limit, else a new one from the factory (whose
  // error comes back as it is).
  boost::asio::awaitable<Result<T>> GetContext(context::Context ctx) {
    auto now = settings_.clock();
    for (;;) {
      std::optional<Entry> e;
      {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
          e.emplace(std::move(idle_.front()));
          idle_.pop_front();
        }
      }
      if (!e) co_return co_await factory_(std::move(ctx));
      auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - e->time).count();
      if (settings_.maxAgeMs != 0 && idleMs > settings_.maxAgeMs) {
        Evict(std::move(e->elm));
        continue;
      }
      co_return std::move(e->elm);
    }
  }
  boost::asio::awaitable<Result<T>> Get() { return GetContext(context::Context::Background()); }

  // Keeps `elm` for reuse, or evicts it when the idle queue is full.
  void Put(T elm) {
    Entry e{std::move(elm), settings_.clock()};
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < settings_.size) {
        idle_.push_back(std::move(e));
        return;
      }
    }
    Evict(std::move(e.elm));
  }

 private:
  struct Entry {
    T elm;
    std::chrono::steady_clock::time_point time;
  };

  void Apply(const Option& o) { o.apply(settings_); }
  template <class F>
  void Apply(EvictOption<F> o) {
    evict_ = std::move(o.fn);
  }
  void Evict(T elm) {
    if (evict_) evict_(std::move(elm));
  }

  Factory factory_;
  Settings settings_;
  std::function<void(T)> evict_;
  std::mutex mu_;
  std::deque<Entry> idle_;
};

}  // namespace veyra::component::pool
