// A slot that is filled once and awaited by any number of coroutines on the UI thread. Waiters
// resume on a later turn of the event loop, never inside Set, so whoever fills a slot is not
// re-entered by the code that waited for it.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <coroutine>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace veyra::app::controller {

namespace detail {
inline void ResumeLater(std::coroutine_handle<> h) {
  if (!QCoreApplication::instance()) return;  // no loop left to resume on: the process ends
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [h] { h.resume(); }, Qt::QueuedConnection);
}
}  // namespace detail

template <class T>
class OneShot {
 public:
  OneShot() : state_(std::make_shared<State>()) {}
  // Waiters still waiting resume with none.
  ~OneShot() {
    state_->abandoned = true;
    ResumeAll();
  }
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;

  // Fills the slot; false (and nothing changes) when it is already filled.
  bool Set(T value) {
    if (state_->value) return false;
    state_->value = std::move(value);
    ResumeAll();
    return true;
  }
  // Resumes every waiter with none, now and for later waits; for an owner that goes away while
  // the slot itself is still held elsewhere.
  void Abandon() {
    state_->abandoned = true;
    ResumeAll();
  }
  bool IsSet() const { return state_->value.has_value(); }
  const T* Peek() const { return state_->value ? &*state_->value : nullptr; }

  // co_await yields std::optional<T>: a copy of the value, or none when the slot was destroyed
  // before a waiter resumed.
  auto Wait() const {
    struct Awaiter {
      std::shared_ptr<State> state;
      bool await_ready() const noexcept { return state->value.has_value() && !state->abandoned; }
      void await_suspend(std::coroutine_handle<> h) {
        if (state->abandoned) {
          detail::ResumeLater(h);
          return;
        }
        state->waiters.push_back(h);
      }
      std::optional<T> await_resume() const {
        if (state->abandoned) return std::nullopt;
        return state->value;
      }
    };
    return Awaiter{state_};
  }

 private:
  struct State {
    std::optional<T> value;
    bool abandoned = false;
    std::vector<std::coroutine_handle<>> waiters;
  };

  void ResumeAll() {
    auto waiters = std::exchange(state_->waiters, {});
    for (auto h : waiters) detail::ResumeLater(h);
  }

  std::shared_ptr<State> state_;
};

}  // namespace veyra::app::controller
