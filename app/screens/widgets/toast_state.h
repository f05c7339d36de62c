// The toast: one bar at a time for 2 s. A new toast tells the shown one to hide at once and
// waits behind it; it shows as soon as the shown one has gone (its hide motion, 250 ms). Times
// on the GlobalState's Clock; the view binds to text and shown.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <deque>
#include <memory>

#include "app/controller/clock.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

class ToastState : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(bool shown READ shown NOTIFY changed)

 public:
  static constexpr controller::Millis kShow{2000};
  static constexpr controller::Millis kMotion{250};

  explicit ToastState(controller::Clock& clock, QObject* parent = nullptr);
  // The toast over the process's GlobalState clock.
  static ToastState* instance();
  static ToastState* create(QQmlEngine*, QJSEngine*);

  Q_INVOKABLE void showToast(const QString& text);

  QString text() const { return text_; }
  bool shown() const { return phase_ == Phase::Showing; }

 signals:
  void changed();

 private:
  enum class Phase { Idle, Showing, Hiding };
  void ShowNext();
  void Hide();

  controller::Clock& clock_;
  Phase phase_ = Phase::Idle;
  QString text_;
  std::deque<QString> queue_;
  std::unique_ptr<controller::Timer> timer_;
};

}  // namespace veyra::app::screens
