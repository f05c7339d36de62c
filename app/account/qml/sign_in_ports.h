// What the sign-in pages reach outside themselves, process-wide and replaceable by tests: the
// panel client, the login start-up's flags and hand-over, the App's clock and the toast. Unset
// entries fall back to the App's own (the App's entry sets the start-up).
#pragma once

#include <QString>
#include <QObject>
#include <cstdint>
#include <functional>

#include "app/account/login_bootstrap.h"
#include "app/account/panel_client.h"
#include "app/account/order_polling.h"
#include "app/account/sign_in.h"
#include "app/controller/desktop_services.h"
#include "app/controller/clock.h"

namespace veyra::app::account {

struct SignInPagePorts {
  PanelClient* client = nullptr;
  LoginBootstrap* bootstrap = nullptr;
  controller::Clock* clock = nullptr;
  std::function<void(QString)> toast;
  // The sign-out's App steps: the home page switcher to page 0, a new login page as the stack.
  std::function<void()> toFirstPage;
  std::function<void()> replaceWithLogin;
  // The register page's welcome: the dialog, the celebration and the wall clock (seconds).
  controller::ModernDialog* dialog = nullptr;
  Celebration* celebration = nullptr;
  std::function<std::int64_t()> nowSeconds;
};

// The register request runs (app-wide: a new page sees an earlier page's request).
class RegisterProgress final : public QObject {
  Q_OBJECT
 public:
  static RegisterProgress& instance();
  bool running() const { return running_; }
  void setRunning(bool running);
 signals:
  void runningChanged();
 private:
  bool running_ = false;
};

SignInPagePorts& signInPagePorts();

PanelClient& signInClient();
// Without the App's start-up: one that holds the flags only.
LoginBootstrap& signInBootstrap();
controller::Clock& signInClock();
void signInToast(const QString& text);
controller::ModernDialog* signInDialog();
Celebration* signInCelebration();
std::int64_t signInNowSeconds();

// The tools page's sign-out with the confirm dialog's close and its context's mounted test.
QCoro::Task<> signInLogout(std::function<void()> closeDialog, std::function<bool()> mounted);

}  // namespace veyra::app::account
