// Derived providers: values computed from other providers, recomputed when a watched value (or
// the selected part of it) changes, announced only when the result differs by value; and
// families of them, one per argument.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace veyra::app::controller {

// A value computed from other providers. It recomputes when a watched value changes and
// notifies its listeners only when the result differs by value.
template <class T>
class Derived {
 public:
  using Listener = std::function<void(const T& previous, const T& next)>;

  explicit Derived(std::function<T()> compute) : compute_(std::move(compute)) {}
  ~Derived() {
    for (auto& drop : unwatch_) drop();
  }
  Derived(const Derived&) = delete;
  Derived& operator=(const Derived&) = delete;

  // Recomputes on every change of `source`.
  template <class Source>
  Derived& watch(Source& source) {
    int h = source.Listen([this](const auto&, const auto&) { Recompute(); });
    unwatch_.push_back([&source, h] { source.Unlisten(h); });
    return *this;
  }
  // Recomputes only when the selected part changes by value.
  template <class Source, class Select>
  Derived& watch(Source& source, Select select) {
    int h = source.Listen([this, select](const auto& previous, const auto& next) {
      if (!(select(previous) == select(next))) Recompute();
    });
    unwatch_.push_back([&source, h] { source.Unlisten(h); });
    return *this;
  }

  // Computed on first read.
  const T& Read() {
    if (!value_) value_ = compute_();
    return *value_;
  }
  // Not fired at registration.
  int Listen(Listener listener) {
    Read();
    listeners_.emplace(nextId_, std::move(listener));
    return nextId_++;
  }
  void Unlisten(int handle) { listeners_.erase(handle); }
  std::size_t listenerCount() const { return listeners_.size(); }

 private:
  void Recompute() {
    if (!value_) return;  // nobody has read it: computed when first read
    T next = compute_();
    if (next == *value_) return;
    T previous = std::exchange(*value_, std::move(next));
    auto listeners = listeners_;
    for (const auto& [id, listener] : listeners) listener(previous, *value_);
  }

  std::function<T()> compute_;
  std::optional<T> value_;
  std::map<int, Listener> listeners_;
  int nextId_ = 1;
  std::vector<std::function<void()>> unwatch_;
};

// One derived provider per argument, made on first use and kept.
template <class Arg, class T>
class Family {
 public:
  using Make = std::function<std::unique_ptr<Derived<T>>(const Arg&)>;
  explicit Family(Make make) : make_(std::move(make)) {}
  Derived<T>& operator()(const Arg& arg) {
    auto it = members_.find(arg);
    if (it == members_.end()) it = members_.emplace(arg, make_(arg)).first;
    return *it->second;
  }
  std::size_t size() const { return members_.size(); }

 private:
  Make make_;
  std::map<Arg, std::unique_ptr<Derived<T>>> members_;
};

}  // namespace veyra::app::controller
