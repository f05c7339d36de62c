// The engine's context: cancellation, an optional deadline and values, shared by a tree of
// operations. Cancelling a context cancels every context derived from it.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "engine/common/errors/error.h"

namespace boost::asio {
template <typename T, typename Executor>
class awaitable;
class any_io_executor;
}  // namespace boost::asio

namespace veyra::context {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The background context: never done, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled() or ErrDeadlineExceeded() once done; nil before.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // The value stored under `key` by this context or an ancestor, or nullptr.
  const std::any* Value(const void* key) const;
  template <class T>
  const T* ValueAs(const void* key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  struct State;

  // Runs `fn` once when the context is done (at once when it already is). Destroying the
  // registration before that unregisters `fn`.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<Context::State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Completes when the context is done; cancellable (for `||` races).
  boost::asio::awaitable<void, boost::asio::any_io_executor> Wait() const;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend struct Factory;
  std::shared_ptr<State> state_;
};

using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The deadline is the earlier of the parent's and `deadline`.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);
Context WithValue(const Context& parent, const void* key, std::any value);

}  // namespace veyra::context
