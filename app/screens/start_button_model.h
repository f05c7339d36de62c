// The start button's view-model: shown once the engine is initialised and a profile with groups
// exists; its own idea of whether the proxy runs, which follows the run time; the press that
// starts or stops without waiting; the width and the text it shows.
#pragma once

#include <QString>
#include <functional>

#include "app/model/state_providers.h"
#include "app/screens/dashboard_rules.h"
#include "app/screens/widgets/screen_state.h"

namespace veyra::app::screens {

class StartButtonModel : public ScreenState {
  Q_OBJECT
  Q_PROPERTY(bool shown READ shown NOTIFY shownChanged)
  Q_PROPERTY(bool isStart READ isStart NOTIFY isStartChanged)
  Q_PROPERTY(double width READ width NOTIFY isStartChanged)
  Q_PROPERTY(QString text READ text NOTIFY textChanged)

 public:
  // The app controller's setRunning; the button does not wait for it.
  using SetRunning = std::function<void(bool isStart)>;

  StartButtonModel(model::StateProviders& providers, SetRunning setRunning,
                   controller::Clock& clock = controller::SystemClock::instance(),
                   QObject* parent = nullptr);

  bool shown() const { return shown_; }
  bool isStart() const { return state_.isStart(); }
  double width() const { return state_.width(); }
  // "连接" while stopped, else the run time.
  QString text() const;

  // Whether the selected groups of the current profile are not empty (fed by their owner).
  Q_INVOKABLE void setHasGroups(bool hasGroups);
  Q_INVOKABLE void press();

 signals:
  void shownChanged();
  void isStartChanged();
  void textChanged();

 private:
  void UpdateShown();

  model::StateProviders& providers_;
  SetRunning setRunning_;
  StartButtonState state_;
  bool hasGroups_ = false;
  bool shown_ = false;
};

}  // namespace veyra::app::screens
