// The sign-in requests of the login, register and reset pages, and the sign-out.
#pragma once

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>
#include <string>

#include "app/account/panel_client.h"

namespace veyra::app::account {

// POST passport/auth/login without Authorization; the answer's token and auth data stored,
// then the user read. None on success, else the text to show.
QCoro::Task<std::optional<std::string>> login(PanelClient& client, std::string email,
                                              std::string password);

// POST passport/auth/register, the body in the order email, password, email_code,
// invite_code (null when none). Success stores the answer's sign-in and the remembered login
// and gives the answer's "data"; a failure gives the text to show.
struct RegisterAnswer {
  std::optional<std::string> error;
  std::optional<Json> data;
};
QCoro::Task<RegisterAnswer> registerAccount(PanelClient& client, std::string email,
                                            std::string emailCode,
                                            std::optional<std::string> inviteCode,
                                            std::string password);

// POST passport/comm/sendEmailVerify; none when "data" is true, else the text to show.
QCoro::Task<std::optional<std::string>> sendEmailCode(PanelClient& client, std::string email);

// POST passport/auth/forget, the body in the order email, password, email_code; none when
// "data" is true, else the text to show.
QCoro::Task<std::optional<std::string>> resetPassword(PanelClient& client, std::string email,
                                                      std::string emailCode,
                                                      std::string password);

// The welcome dialog after a registration: the gift text for a user with a plan (days to
// `expired_at` from `nowSeconds`, truncated; traffic in GB with two decimals), else the plain
// welcome.
struct WelcomeText {
  bool gift = false;
  std::string text;
};
WelcomeText welcomeText(const std::optional<PanelUser>& user, const std::optional<Json>& plan,
                        std::int64_t nowSeconds);

// What the sign-out reaches; empty hooks are skipped, no `mounted` counts as mounted.
struct LogoutSteps {
  std::function<void()> closeDialog;
  std::function<void()> toFirstPage;  // the home page switcher to page 0
  std::function<bool()> mounted;      // the dialog's context
  std::function<void()> replaceWithLogin;
};

// The stored sign-in and remembered login removed, the dialog closed, the home switcher on its
// first page, then, while mounted, a new login page as the whole route stack.
QCoro::Task<> logoutAction(PanelClient& client, LogoutSteps steps);

}  // namespace veyra::app::account
