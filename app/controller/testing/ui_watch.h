// The UI thread's longest block while it lives: the largest gap between the ticks of a 1 ms
// timer on the thread.
#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>

namespace veyra::app::controller::testing {

class UiWatch {
 public:
  UiWatch() {
    clock_.start();
    last_ = clock_.nsecsElapsed();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      qint64 now = clock_.nsecsElapsed();
      max_ = std::max(max_, now - last_);
      last_ = now;
    });
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.start(1);
  }
  double MaxBlockMs() const { return max_ / 1e6; }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 last_ = 0;
  qint64 max_ = 0;
};

}  // namespace veyra::app::controller::testing
