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
