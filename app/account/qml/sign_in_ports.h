// What the sign-in pages reach outside themselves, process-wide and replaceable by tests: the
// panel client, the login start-up's flags and hand-over, the App's clock and the toast. Unset
// entries fall back to the App's own (the App's entry sets the start-up).
#pragma once

#include <QString>
#include <functional>

#include "app/account/login_bootstrap.h"
#include "app/account/panel_client.h"
#include "app/account/sign_in.h"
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
};

SignInPagePorts& signInPagePorts();

PanelClient& signInClient();
// Without the App's start-up: one that holds the flags only.
LoginBootstrap& signInBootstrap();
controller::Clock& signInClock();
void signInToast(const QString& text);

// The tools page's sign-out with the confirm dialog's close and its context's mounted test.
QCoro::Task<> signInLogout(std::function<void()> closeDialog, std::function<bool()> mounted);

}  // namespace veyra::app::account
