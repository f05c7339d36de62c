/*
 * Takes the login page from opening to the home page. initLoginPage() loads the stored
 * credentials, selects a panel domain, checks for an update and reads the user; a failed read
 * frees the form, a successful one continues in enterHome(). The steps are coroutines, and the
 * object may be destroyed while one waits.
 */
#include "app/account/login_bootstrap.h"

#include "app/account/console.h"

namespace veyra::app::account {

LoginBootstrap::LoginBootstrap(LoginBootstrapOptions options, QObject* parent)
    : QObject(parent), options_(std::move(options)) {
  if (!options_.update.client) options_.update.client = options_.client;
}

// A suspended coroutine holds its own copy of this shared flag and learns from it that the object
// is gone.
LoginBootstrap::~LoginBootstrap() { *alive_ = false; }

void LoginBootstrap::setLoginStartup(bool value) {
  if (loginStartup_ == value) return;
  loginStartup_ = value;
  emit loginStartupChanged();
}

void LoginBootstrap::setLoginInProgress(bool value) {
  if (loginInProgress_ == value) return;
  loginInProgress_ = value;
  emit loginInProgressChanged();
}

void LoginBootstrap::Toast(const std::string& text) {
  if (Mounted() && options_.ports.showToast) options_.ports.showToast(text);
}

QCoro::Task<> LoginBootstrap::initLoginPage() {
  // Must be tested after each wait, before any member or the references below are used.
  auto alive = alive_;
  const LoginPorts& ports = options_.ports;
  PanelClient& client = *options_.client;
  setLoginStartup(true);
  if (ports.showWindow) co_await ports.showWindow();
  if (!*alive) co_return;
  if (ports.updateTray) ports.updateTray();
  consoleLine("登录init");
  co_await client.loadCredentials();
  if (!*alive) co_return;
  co_await options_.selector->checkRemoteLaunchNotice();
  if (!*alive) co_return;
  auto selected = co_await options_.selector->selectPanelDomain();
  if (!*alive) co_return;
  if (!selected) Toast("获取配置信息失败");
  if (!client.guestConfig()) {
    // No retry: the form stays disabled until the page is made again.
    consoleLine("获取配置失败");
    Toast("获取配置信息失败");
    co_return;
  }
  co_await checkForUpdate(options_.update);
  if (!*alive) co_return;
  auto failure = co_await client.fetchUserInfo();
  // The flag comes first, because Mounted() needs a living object.
  if (!*alive || !Mounted()) co_return;
  if (failure) {
    // The reason is not shown; the stored sign-in stays stored.
    setLoginStartup(false);
    co_return;
  }
  consoleLine("用户已登录，直接跳转到主页");
  co_await enterHome();
}

QCoro::Task<> LoginBootstrap::enterHome() {
  auto alive = alive_;
  const LoginPorts& ports = options_.ports;
  // Both flags change before the watch starts, so its first pass already sees them.
  setLoginInProgress(false);
  setLoginStartup(true);
  // The first pass finishes before the page is replaced.
  if (ports.startWatch) co_await ports.startWatch();
  if (!*alive) co_return;
  if (ports.replaceWithHome) ports.replaceWithHome();
  if (ports.initApp) co_await ports.initApp();
  if (!*alive) co_return;
  if (ports.initLinkListener) ports.initLinkListener();
}

}  // namespace veyra::app::account
