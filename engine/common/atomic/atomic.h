// Lock-free cells for settings and state that many tasks read and write.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace veyra::atomic {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : v_(v) {}
  bool Load() const { return v_.load(); }
  void Store(bool v) { v_.store(v); }
  bool Swap(bool v) { return v_.exchange(v); }
  std::string String() const { return Load() ? "true" : "false"; }

 private:
  std::atomic<std::uint32_t> v_ = 0;
};

template <class T>
class Integer {
 public:
  Integer() = default;
  explicit Integer(T v) : v_(v) {}
  T Load() const { return v_.load(); }
  void Store(T v) { v_.store(v); }
  T Add(T d) { return v_.fetch_add(d) + d; }
  T And(T m) { return v_.fetch_and(m); }
  T Or(T m) { return v_.fetch_or(m); }
  T Swap(T v) { return v_.exchange(v); }
  bool CompareAndSwap(T old, T neu) { return v_.compare_exchange_strong(old, neu); }
  std::string String() const { return std::to_string(Load()); }

 private:
  std::atomic<T> v_{0};
};

using Int32 = Integer<std::int32_t>;
using Int64 = Integer<std::int64_t>;
using Uint32 = Integer<std::uint32_t>;
using Uint64 = Integer<std::uint64_t>;

inline Bool NewBool(bool v) { return Bool(v); }

// A cell holding one immutable value, replaced as a whole; never copied after first use.
template <class T>
class TypedValue {
 public:
  TypedValue() = default;
  explicit TypedValue(T v) : box_(std::make_shared<const T>(std::move(v))) {}
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;

  // The zero value while empty.
  T Load() const {
    auto b = box_.load();
    return b ? *b : T{};
  }
  void Store(T v) { box_.store(std::make_shared<const T>(std::move(v))); }
  T Swap(T v) {
    auto old = box_.exchange(std::make_shared<const T>(std::move(v)));
    return old ? *old : T{};
  }
  // An empty cell never matches, not even the zero value.
  bool CompareAndSwap(const T& old, T neu) {
    auto cur = box_.load();
    auto next = std::make_shared<const T>(std::move(neu));
    while (cur && *cur == old) {
      if (box_.compare_exchange_weak(cur, next)) return true;
    }
    return false;
  }
  bool Empty() const { return box_.load() == nullptr; }

 private:
  std::atomic<std::shared_ptr<const T>> box_;
};

template <class T>
inline std::unique_ptr<TypedValue<T>> NewTypedValue(T v) {
  return std::make_unique<TypedValue<T>>(std::move(v));
}

}  // namespace veyra::atomic
