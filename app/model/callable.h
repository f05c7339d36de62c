// A callback held by a record. Functions have no value equality, so a record compares, hashes
// and prints its callbacks by identity: copies of one SharedFunction are equal, two functions
// made apart are not, even from the same code.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace veyra::app::model {

template <class Sig>
class SharedFunction;

template <class R, class... Args>
class SharedFunction<R(Args...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, SharedFunction>) explicit SharedFunction(F&& fn)
      : fn_(std::make_shared<const std::function<R(Args...)>>(std::forward<F>(fn))) {}

  R operator()(Args... args) const { return (*fn_)(std::forward<Args>(args)...); }
  const void* identity() const { return fn_.get(); }

  friend bool operator==(const SharedFunction& a, const SharedFunction& b) {
    return a.fn_ == b.fn_;
  }

 private:
  std::shared_ptr<const std::function<R(Args...)>> fn_;
};

template <class Sig>
std::string ToString(const SharedFunction<Sig>&) {
  return "<function>";
}
template <class Sig>
std::size_t Hash(const SharedFunction<Sig>& fn) {
  return std::hash<const void*>{}(fn.identity());
}

}  // namespace veyra::app::model
