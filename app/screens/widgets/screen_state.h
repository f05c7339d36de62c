// ScreenState: the base of every view-model of the screens. It holds the view-model's provider
// listener registrations and its one-shot timers on the App's Clock, and gives each back exactly
// once: when the view-model cancels it, when it fires (timers), or in release(), which the
// destructor runs. Process-wide live counts let tests see that a closed screen left nothing.
#pragma once

#include <QObject>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "app/controller/clock.h"

namespace veyra::app::screens {

class ScreenState : public QObject {
  Q_OBJECT

 public:
  // What is alive across all view-models: states not destroyed, listener registrations and
  // timers held by them.
  struct LiveCounts {
    std::ptrdiff_t states = 0;
    std::ptrdiff_t listeners = 0;
    std::ptrdiff_t timers = 0;
    friend bool operator==(const LiveCounts&, const LiveCounts&) = default;
  };
  static LiveCounts liveCounts();

  explicit ScreenState(controller::Clock& clock = controller::SystemClock::instance(),
                       QObject* parent = nullptr);
  ~ScreenState() override;
  ScreenState(const ScreenState&) = delete;
  ScreenState& operator=(const ScreenState&) = delete;

  // Registers `listener` with `source` (a FieldProvider, Derived or anything with
  // Listen(fn) -> int and Unlisten(int)) until unlisten or release. `source` must outlive the
  // registration. Returns this state's handle; 0 after release (nothing is registered then).
  template <class Source, class Listener>
  int listen(Source& source, Listener&& listener) {
    if (released_) return 0;
    const int sourceHandle = source.Listen(std::forward<Listener>(listener));
    return hold([&source, sourceHandle] { source.Unlisten(sourceHandle); });
  }
  // Gives one listener registration back; an unknown or given-back handle does nothing.
  void unlisten(int handle);

  // Runs `fn` once after `delay` on the clock; returns its handle (0 after release).
  int after(controller::Millis delay, std::function<void()> fn);
  // Stops a pending timer; a fired, cancelled or unknown handle does nothing.
  void cancel(int handle);
  bool pending(int handle) const { return timers_.count(handle) != 0; }

  // Gives back every registration and stops every timer; later calls do nothing. After it,
  // listen and after register nothing.
  void release();
  bool released() const { return released_; }

  std::size_t listenerCount() const { return listeners_.size(); }
  std::size_t timerCount() const { return timers_.size(); }

 protected:
  controller::Clock& clock() const { return clock_; }

 private:
  int hold(std::function<void()> unregister);

  controller::Clock& clock_;
  std::map<int, std::function<void()>> listeners_;
  std::map<int, std::unique_ptr<controller::Timer>> timers_;
  int next_ = 1;
  bool released_ = false;
};

}  // namespace veyra::app::screens
