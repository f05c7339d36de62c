// The dashboard cards' state: the country flag, the speed chart's points and text, the donut
// legend's room test, the process-wide memory value with its 5 s refresh, and the view-models
// of the speed, traffic, outbound-mode, intranet-IP and memory cards.
#pragma once

#include <qcoro/qcorotask.h>

#include <QMatrix4x4>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/controller/global_state.h"
#include "app/model/app_state.h"
#include "app/screens/widgets/screen_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::screens {

// The code upper-cased as two regional-indicator symbols; a code that is not two characters
// after upper-casing comes back unchanged.
QString countryFlag(const QString& code);
// (0, 0), (1, 0), then (i + 2, up + down) per sample, as [x, y] pairs.
QVariantList speedChartPoints(const std::vector<model::TrafficSample>& samples);
// The last sample's up, "↑   ", its down, "↓"; 0B each without samples.
QString speedText(const std::vector<model::TrafficSample>& samples);
// Whether the legend fits beside the donut: the room is at least the wider text plus 24.
bool legendFits(double room, double uploadTextWidth, double downloadTextWidth);
// The resident size of this process: /proc/self/statm's resident pages times the page size.
std::int64_t residentMemorySize();

// The process-wide memory value (a byte count, initially 0); notifies on change.
class MemoryValue final : public QObject {
  Q_OBJECT

 public:
  static MemoryValue& instance();
  model::TrafficValue value() const { return value_; }
  void set(model::TrafficValue value);

 signals:
  void changed();

 private:
  model::TrafficValue value_;
};
MemoryValue& memoryValue();

// The memory card: the shown value, the refresh (after the next frame: resident size plus the
// engine's memory, then again 5 s after each answer) and the press that sends forceGc.
class MemoryCardModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString number READ number NOTIFY valueChanged)
  Q_PROPERTY(QString unit READ unit NOTIFY valueChanged)

 public:
  static constexpr controller::Millis kRefresh{5000};
  struct Engine {
    std::function<QCoro::Task<std::int64_t>()> getMemory;  // 0 for an empty answer
    std::function<void()> forceGc;
    std::function<std::int64_t()> residentSize = residentMemorySize;
    // Runs its argument after the next drawn frame.
    std::function<void(std::function<void()>)> afterNextFrame;
  };
  // Over the process's state and engine.
  explicit MemoryCardModel(QObject* parent = nullptr);
  MemoryCardModel(controller::Clock& clock, Engine engine, QObject* parent = nullptr);
  ~MemoryCardModel() override;

  QString number() const;
  QString unit() const;
  Q_INVOKABLE void press();
  // Queues the refresh after the next frame.
  void scheduleMemoryRefresh();

 signals:
  void valueChanged();

 private:
  QCoro::Task<> Refresh();

  Engine engine_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QMetaObject::Connection connection_;
};

// The speed card: whether the proxy runs (the flip), the chart's points and the speed text.
class SpeedCardModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool isStart READ isStart NOTIFY isStartChanged)
  Q_PROPERTY(QVariantList points READ points NOTIFY samplesChanged)
  Q_PROPERTY(QString text READ text NOTIFY samplesChanged)

 public:
  explicit SpeedCardModel(QObject* parent = nullptr);
  SpeedCardModel(controller::GlobalState& state, QObject* parent = nullptr);
  bool isStart() const { return isStart_; }
  QVariantList points() const;
  QString text() const;

 signals:
  void isStartChanged();
  void samplesChanged();

 private:
  controller::GlobalState& state_;
  bool isStart_ = false;
};

// The traffic card: the totals' numbers and units and the donut's two values (each plus 1).
class TrafficCardModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString upNumber READ upNumber NOTIFY totalsChanged)
  Q_PROPERTY(QString upUnit READ upUnit NOTIFY totalsChanged)
  Q_PROPERTY(QString downNumber READ downNumber NOTIFY totalsChanged)
  Q_PROPERTY(QString downUnit READ downUnit NOTIFY totalsChanged)
  Q_PROPERTY(double upSlice READ upSlice NOTIFY totalsChanged)
  Q_PROPERTY(double downSlice READ downSlice NOTIFY totalsChanged)

 public:
  explicit TrafficCardModel(QObject* parent = nullptr);
  TrafficCardModel(controller::GlobalState& state, QObject* parent = nullptr);
  QString upNumber() const;
  QString upUnit() const;
  QString downNumber() const;
  QString downUnit() const;
  double upSlice() const;
  double downSlice() const;

 signals:
  void totalsChanged();

 private:
  const model::TrafficSample& Total() const;
  controller::GlobalState& state_;
};

// The outbound-mode card: the patch's mode by name and the choice that stores one.
class OutboundModeModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
  Q_PROPERTY(QStringList modes READ modes CONSTANT)

 public:
  explicit OutboundModeModel(QObject* parent = nullptr);
  OutboundModeModel(controller::GlobalState& state, QObject* parent = nullptr);
  QString mode() const;
  static QStringList modes();
  // An unknown or empty name is ignored; else the patch gets that mode.
  Q_INVOKABLE void choose(const QVariant& mode);

 signals:
  void modeChanged();

 private:
  controller::GlobalState& state_;
};

// The intranet-IP card: "loading" while the address is not read, "none" without network, else
// "address" with the text.
class IntranetIpModel : public ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString kind READ kind NOTIFY addressChanged)
  Q_PROPERTY(QString address READ address NOTIFY addressChanged)

 public:
  explicit IntranetIpModel(QObject* parent = nullptr);
  IntranetIpModel(controller::GlobalState& state, QObject* parent = nullptr);
  QString kind() const;
  QString address() const;

 signals:
  void addressChanged();

 private:
  controller::GlobalState& state_;
};

// The flip's transform of a child of `width` x `height` at the switch value v (0 to 1): a
// rotation about the vertical axis through its centre by an angle running from pi to 0 over v
// (at most pi/2 for the child under), the perspective entry (row 3, column 0) set to
// (|v - 0.5| - 0.5) * 0.003, negated for the child under.
QMatrix4x4 flipMatrix(double v, bool under, double width, double height);

// The card rules for QML.
class CardRules : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_SINGLETON

 public:
  using QObject::QObject;
  static CardRules* create(QQmlEngine*, QJSEngine*) { return new CardRules; }
  Q_INVOKABLE static QString flag(const QString& code) { return countryFlag(code); }
  Q_INVOKABLE static QMatrix4x4 flip(double v, bool under, double width, double height) {
    return flipMatrix(v, under, width, height);
  }
  Q_INVOKABLE static bool legendFits(double room, double uploadTextWidth,
                                     double downloadTextWidth) {
    return screens::legendFits(room, uploadTextWidth, downloadTextWidth);
  }
};

}  // namespace veyra::app::screens
