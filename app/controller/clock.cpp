/*
 * Both clocks hand out one-shot timers built the same way: the clock's map and the returned handle
 * share an entry holding the callback and a fired flag. Firing takes the entry out of the map,
 * sets the flag, then runs the callback; dropping the handle earlier erases the entry instead.
 * Qt's timer events drive one clock and Advance the other.
 */
#include "app/controller/clock.h"

#include <QTimerEvent>

#include "app/controller/one_shot.h"

namespace veyra::app::controller {

QCoro::Task<> Sleep(Clock& clock, Millis delay) {
  OneShot<bool> done;
  // Locals are destroyed in reverse order, so if the coroutine is destroyed while waiting, the
  // timer is cancelled before `done`, which its callback refers to, goes away.
  auto timer = clock.Start(delay, [&done] { done.Set(true); });
  co_await done.Wait();
}

struct SystemClock::Entry {
  std::function<void()> fn;
  bool fired = false;
};

class SystemClock::Handle final : public Timer {
 public:
  Handle(SystemClock* clock, int id, std::shared_ptr<Entry> entry)
      : clock_(clock), id_(id), entry_(std::move(entry)) {}
  ~Handle() override {
    // After firing, the id is already killed and Qt may have given it to another timer, so only an
    // unfired handle may cancel by id. The QPointer turns null if the clock goes first.
    if (!entry_->fired && clock_) {
      clock_->killTimer(id_);
      clock_->entries_.erase(id_);
    }
  }
  bool Fired() const override { return entry_->fired; }

 private:
  QPointer<SystemClock> clock_;
  int id_;
  std::shared_ptr<Entry> entry_;
};

SystemClock& SystemClock::instance() {
  static SystemClock* clock = new SystemClock;  // lives as long as the process
  return *clock;
}

SystemClock::~SystemClock() = default;

Clock::TimePoint SystemClock::Now() const { return std::chrono::steady_clock::now(); }

std::unique_ptr<Timer> SystemClock::Start(Millis delay, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  int id = startTimer(delay, Qt::PreciseTimer);
  entries_[id] = entry;
  return std::make_unique<Handle>(this, id, std::move(entry));
}

void SystemClock::timerEvent(QTimerEvent* event) {
  int id = event->timerId();
  // Qt timers repeat until killed.
  killTimer(id);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  auto entry = std::move(it->second);
  entries_.erase(it);
  // Set before the callback runs, so a callback that drops its own handle does not cancel
  // anything.
  entry->fired = true;
  auto fn = std::move(entry->fn);
  fn();
}

struct ManualClock::Entry {
  std::function<void()> fn;
  bool fired = false;
};

class ManualClock::Handle final : public Timer {
 public:
  Handle(ManualClock* clock, std::pair<TimePoint, std::uint64_t> key, std::shared_ptr<Entry> e)
      : clock_(clock), key_(key), entry_(std::move(e)) {}
  ~Handle() override {
    // The clock is a plain pointer here, so it must outlive every handle that has not fired.
    if (!entry_->fired) clock_->entries_.erase(key_);
  }
  bool Fired() const override { return entry_->fired; }

 private:
  ManualClock* clock_;
  std::pair<TimePoint, std::uint64_t> key_;
  std::shared_ptr<Entry> entry_;
};

ManualClock::ManualClock()
    : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

std::unique_ptr<Timer> ManualClock::Start(Millis delay, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->fn = std::move(fn);
  // The counter keeps keys unique and makes timers with equal deadlines fire in the order they
  // were started. A negative delay counts as zero.
  std::pair key{now_ + (delay.count() < 0 ? Millis(0) : delay), next_++};
  entries_.emplace(key, entry);
  return std::make_unique<Handle>(this, key, std::move(entry));
}

void ManualClock::Advance(Millis delta) {
  TimePoint target = now_ + delta;
  // The first entry is looked up afresh each round because a callback may start or cancel timers.
  // With Advance(10ms), a timer due at 4 whose callback starts one of 5 fires both, at 4 and at 9.
  while (!entries_.empty() && entries_.begin()->first.first <= target) {
    auto it = entries_.begin();
    now_ = it->first.first;
    auto entry = std::move(it->second);
    entries_.erase(it);
    entry->fired = true;
    auto fn = std::move(entry->fn);
    fn();
  }
  now_ = target;
}

}  // namespace veyra::app::controller
