// The open-container transition: a row grows into its page and shrinks back. The geometry and
// the fades are pure functions of the animation value and its last two states; the QObject
// runs the 300 ms animation for the route view.
#pragma once

#include <QColor>
#include <QObject>
#include <QRectF>
#include <QVariantAnimation>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

enum class AnimationStatus { dismissed, forward, reverse, completed };

// Both the last and the current status are running: the direction changed mid-way.
bool transitionInterrupted(AnimationStatus last, AnimationStatus current);

struct ContainerFrame {
  QRectF rect;                // the growing surface
  double openOpacity = 0;     // the open page over the closed face
  double closedOpacity = 1;   // the closed face, held at 1
};

// Fast-out-slow-in on the value; running backwards without interruption the flipped curve and
// flipped fade sequences (weights in reverse order), so neither jumps.
ContainerFrame containerFrame(double value, AnimationStatus last, AnimationStatus current,
                              QRectF closed, QRectF open);

class ContainerTransition : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QRectF closedRect READ closedRect WRITE setClosedRect NOTIFY frameChanged)
  Q_PROPERTY(QRectF openRect READ openRect WRITE setOpenRect NOTIFY frameChanged)
  Q_PROPERTY(int duration READ duration WRITE setDuration NOTIFY durationChanged)
  Q_PROPERTY(double value READ value WRITE setValue NOTIFY frameChanged)
  Q_PROPERTY(Status status READ status NOTIFY frameChanged)
  Q_PROPERTY(QRectF rect READ rect NOTIFY frameChanged)
  Q_PROPERTY(double openOpacity READ openOpacity NOTIFY frameChanged)
  Q_PROPERTY(double closedOpacity READ closedOpacity NOTIFY frameChanged)

 public:
  enum Status { Dismissed, Forward, Reverse, Completed };
  Q_ENUM(Status)

  explicit ContainerTransition(QObject* parent = nullptr);

  QRectF closedRect() const { return closed_; }
  QRectF openRect() const { return open_; }
  void setClosedRect(QRectF r);
  void setOpenRect(QRectF r);
  int duration() const { return duration_; }
  void setDuration(int ms);
  double value() const { return value_; }
  // Moves the value without running (tests; the animation's own steps).
  void setValue(double v);
  Status status() const { return static_cast<Status>(current_); }
  QRectF rect() const { return frame_.rect; }
  double openOpacity() const { return frame_.openOpacity; }
  double closedOpacity() const { return frame_.closedOpacity; }

  // Runs towards 1 (open) or 0 (closed) from wherever the value stands, in the share of the
  // duration that is left.
  Q_INVOKABLE void open();
  Q_INVOKABLE void close();

 signals:
  void frameChanged();
  void durationChanged();
  void opened();
  void dismissed();

 private:
  void setStatus(AnimationStatus s);
  void run(double to);
  void finish();
  void refresh();

  QRectF closed_, open_;
  int duration_ = 300;
  double value_ = 0;
  AnimationStatus last_ = AnimationStatus::dismissed;
  AnimationStatus current_ = AnimationStatus::dismissed;
  ContainerFrame frame_;
  QVariantAnimation animation_;
};

}  // namespace veyra::app::screens
