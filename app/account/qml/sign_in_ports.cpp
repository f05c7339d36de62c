#include "app/account/qml/sign_in_ports.h"

#include <QDateTime>

#include "app/account/qml/celebration_overlay.h"
#include "app/screens/widgets/dialog_host.h"
#include "app/screens/widgets/toast_state.h"

namespace veyra::app::account {

SignInPagePorts& signInPagePorts() {
  static SignInPagePorts ports;
  return ports;
}

PanelClient& signInClient() {
  auto* c = signInPagePorts().client;
  return c ? *c : PanelClient::instance();
}

LoginBootstrap& signInBootstrap() {
  if (auto* b = signInPagePorts().bootstrap) return *b;
  static LoginBootstrap* flagsOnly = new LoginBootstrap(LoginBootstrapOptions{});
  return *flagsOnly;
}

controller::Clock& signInClock() {
  auto* c = signInPagePorts().clock;
  return c ? *c : controller::SystemClock::instance();
}

void signInToast(const QString& text) {
  const auto& toast = signInPagePorts().toast;
  if (toast)
    toast(text);
  else if (auto* host = screens::ToastState::instance())
    host->showToast(text);
}

controller::ModernDialog* signInDialog() {
  if (auto* d = signInPagePorts().dialog) return d;
  auto* host = screens::DialogHost::instance();
  return host ? &host->modernDialog() : nullptr;
}

Celebration* signInCelebration() {
  if (auto* c = signInPagePorts().celebration) return c;
  return &CelebrationOverlay::instance();
}

std::int64_t signInNowSeconds() {
  const auto& now = signInPagePorts().nowSeconds;
  return now ? now() : QDateTime::currentSecsSinceEpoch();
}

RegisterProgress& RegisterProgress::instance() {
  static RegisterProgress* progress = new RegisterProgress;
  return *progress;
}

void RegisterProgress::setRunning(bool running) {
  if (running == running_) return;
  running_ = running;
  emit runningChanged();
}

QCoro::Task<> signInLogout(std::function<void()> closeDialog, std::function<bool()> mounted) {
  const SignInPagePorts& p = signInPagePorts();
  co_await logoutAction(signInClient(),
                        {std::move(closeDialog), p.toFirstPage, std::move(mounted), p.replaceWithLogin});
}

}  // namespace veyra::app::account
