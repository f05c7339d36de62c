// A fan-out of events to subscriber queues. Publishing never waits for a reader: each
// subscriber has a bounded queue, and an event that finds it full is dropped for that
// subscriber only and counted. Deliveries happen under one mutex, so every subscriber sees
// the events in the same order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "engine/common/errors/error.h"

namespace veyra::observable {

inline constexpr std::size_t kSubscriberCapacity = 200;

// The receiving end of one subscriber's queue.
template <class T>
class Subscription {
 public:
  explicit Subscription(std::size_t capacity) : capacity_(capacity) {}
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  // The next event without waiting; nullopt when the queue is empty.
  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }
  // Waits for the next event; nullopt once the queue is closed and drained.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    if (items_.empty() && !closed_) {
      ++sleepers_;
      cv_.wait(lock, [&] { return !items_.empty() || closed_; });
      --sleepers_;
    }
    return PopLocked();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  // Events this subscriber lost because its queue was full.
  std::uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // `fn` runs after each event is queued and when the queue closes, on the publisher's thread
  // and under its lock: it must only signal (e.g. wake a coroutine). nullptr removes it.
  void OnReady(std::function<void()> fn) {
    auto p = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
    std::lock_guard lock(mu_);
    notify_ = std::move(p);
  }

  // Publisher side: false when the event was dropped.
  bool Offer(const T& v) {
    std::shared_ptr<std::function<void()>> notify;
    bool wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      if (items_.size() >= capacity_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
      items_.push_back(v);
      notify = notify_;
      wake = sleepers_ > 0;  // a futex wake per event only when a reader sleeps
    }
    if (wake) cv_.notify_one();
    if (notify) (*notify)();
    return true;
  }
  // Closes the queue once; later calls do nothing. Queued events can still be read.
  void Close() {
    std::shared_ptr<std::function<void()>> notify;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      notify = notify_;
    }
    cv_.notify_all();
    if (notify) (*notify)();
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    return v;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  int sleepers_ = 0;
  std::atomic<std::uint64_t> dropped_ = 0;
  std::shared_ptr<std::function<void()>> notify_;
};

template <class T>
using SubscriptionPtr = std::shared_ptr<Subscription<T>>;

template <class T>
class Observable {
 public:
  explicit Observable(std::size_t capacity = kSubscriberCapacity) : capacity_(capacity) {}
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // Fails with "observable is closed" once Close ran.
  Result<SubscriptionPtr<T>> Subscribe() {
    std::lock_guard lock(mu_);
    if (done_) return Unexpected("observable is closed");
    auto sub = std::make_shared<Subscription<T>>(capacity_);
    listeners_.push_back(sub);
    count_.store(listeners_.size(), std::memory_order_release);
    return sub;
  }

  // Removes `sub` and closes its queue; unknown subscriptions are ignored.
  void UnSubscribe(const SubscriptionPtr<T>& sub) {
    std::lock_guard lock(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if (*it == sub) {
        (*it)->Close();
        listeners_.erase(it);
        count_.store(listeners_.size(), std::memory_order_release);
        return;
      }
    }
  }

  // Hands `v` to every subscriber; never waits for a reader.
  void Publish(const T& v) {
    if (count_.load(std::memory_order_acquire) == 0) return;
    std::lock_guard lock(mu_);
    for (auto& s : listeners_) s->Offer(v);
  }

  // Ends the source: closes every subscriber queue; Subscribe fails afterwards.
  void Close() {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    for (auto& s : listeners_) s->Close();
    listeners_.clear();
    count_.store(0, std::memory_order_release);
  }

  std::size_t Subscribers() const { return count_.load(std::memory_order_acquire); }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::vector<SubscriptionPtr<T>> listeners_;
  std::atomic<std::size_t> count_ = 0;
  bool done_ = false;
};

}  // namespace veyra::observable
