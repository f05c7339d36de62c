/*
 * Turns three providers into what the button draws. A change of the init flag or the profiles
 * recomputes visibility, a new run time corrects the local start state, and a press changes that
 * state and its text first and calls setRunning last.
 */
#include "app/screens/start_button_model.h"

namespace veyra::app::screens {

StartButtonModel::StartButtonModel(model::StateProviders& providers, SetRunning setRunning,
                                   controller::Clock& clock, QObject* parent)
    : ScreenState(clock, parent),
      providers_(providers),
      setRunning_(std::move(setRunning)),
      state_(providers.runTimeProvider.Read().has_value()) {
  UpdateShown();
  listen(providers_.initProvider, [this](bool, bool) { UpdateShown(); });
  listen(providers_.profilesProvider, [this](const auto&, const auto&) { UpdateShown(); });
  listen(providers_.runTimeProvider,
         [this](const std::optional<std::int64_t>&, const std::optional<std::int64_t>& next) {
           // The text is announced even when the start state stays the same, because each new run
           // time changes the time shown.
           if (state_.RunTimeChanged(next.has_value())) emit isStartChanged();
           emit textChanged();
         });
}

QString StartButtonModel::text() const {
  if (!state_.isStart()) return QStringLiteral("连接");
  return formatRunTime(providers_.runTimeProvider.Read());
}

void StartButtonModel::UpdateShown() {
  const bool shown = StartButtonState::Visible(
      providers_.initProvider.Read(), !providers_.profilesProvider.Read().empty() && hasGroups_);
  if (shown == shown_) return;
  shown_ = shown;
  emit shownChanged();
}

void StartButtonModel::setHasGroups(bool hasGroups) {
  hasGroups_ = hasGroups;
  UpdateShown();
}

void StartButtonModel::press() {
  const auto next = state_.Press(providers_.runTimeProvider.Read().has_value());
  // An empty result means the press was refused: nothing is emitted and setRunning is not called.
  if (!next) return;
  emit isStartChanged();
  emit textChanged();
  if (setRunning_) setRunning_(*next);
}

}  // namespace veyra::app::screens
