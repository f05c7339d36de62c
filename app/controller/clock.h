// Time for the engine link: a monotonic now and one-shot timers, so tests can drive time-outs,
// back-off and the one-second loop by hand instead of waiting for them.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <QPointer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>

namespace veyra::app::controller {

using Millis = std::chrono::milliseconds;

// A pending one-shot timer; dropping it before it fires cancels it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual bool Fired() const = 0;
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Runs `fn` once on the UI thread after `delay`, unless the returned timer is dropped first.
  // `fn` may drop its own timer.
  virtual std::unique_ptr<Timer> Start(Millis delay, std::function<void()> fn) = 0;
};

// Completes after `delay` on `clock`.
QCoro::Task<> Sleep(Clock& clock, Millis delay);

// Qt's timers on the steady clock.
class SystemClock final : public QObject, public Clock {
 public:
  static SystemClock& instance();
  ~SystemClock() override;
  TimePoint Now() const override;
  std::unique_ptr<Timer> Start(Millis delay, std::function<void()> fn) override;

 protected:
  void timerEvent(QTimerEvent* event) override;

 private:
  struct Entry;
  class Handle;
  std::unordered_map<int, std::shared_ptr<Entry>> entries_;
};

// Time that moves only when a test advances it; timers fire in deadline order.
class ManualClock final : public Clock {
 public:
  ManualClock();
  TimePoint Now() const override { return now_; }
  std::unique_ptr<Timer> Start(Millis delay, std::function<void()> fn) override;
  // Moves time forward by `delta`, firing every timer that falls due on the way.
  void Advance(Millis delta);
  std::size_t PendingTimers() const { return entries_.size(); }

 private:
  struct Entry;
  class Handle;
  TimePoint now_;
  std::uint64_t next_ = 0;
  std::map<std::pair<TimePoint, std::uint64_t>, std::shared_ptr<Entry>> entries_;
};

}  // namespace veyra::app::controller
