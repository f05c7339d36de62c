// The login page's start-up and the hand-over to the home page: the window and tray, the stored
// sign-in, the panel, the version check and the user; every sign-in ends in enterHome, which
// waits for the subscription watch's first pass, shows the home page and runs the controller's
// start-up. The page's two flags are notifying properties its form reads.
#pragma once

#include <qcoro/qcorotask.h>

#include <QObject>
#include <functional>
#include <memory>
#include <string>

#include "app/account/panel_client.h"
#include "app/account/panel_discovery.h"
#include "app/account/version_check.h"

namespace veyra::app::account {

// What the app root, the desktop shell and the dialog layer offer the login start-up. Hooks
// left empty are skipped; without `mounted` the page counts as mounted.
struct LoginPorts {
  std::function<QCoro::Task<>()> showWindow;
  std::function<void()> updateTray;
  std::function<bool()> mounted;  // the login page is still on the route stack
  std::function<void(std::string)> showToast;
  std::function<QCoro::Task<>()> startWatch;  // completes after the watch's first pass
  std::function<void()> replaceWithHome;      // the whole route stack becomes the home page
  std::function<QCoro::Task<>()> initApp;
  std::function<void()> initLinkListener;
};

struct LoginBootstrapOptions {
  PanelClient* client = nullptr;
  PanelDomainSelector* selector = nullptr;
  UpdateCheck update;  // its client is `client`
  LoginPorts ports;
};

class LoginBootstrap final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool loginStartup READ loginStartup NOTIFY loginStartupChanged)
  Q_PROPERTY(bool loginInProgress READ loginInProgress NOTIFY loginInProgressChanged)

 public:
  explicit LoginBootstrap(LoginBootstrapOptions options, QObject* parent = nullptr);
  ~LoginBootstrap() override;

  // The page's start-up check runs or the page hands over to the home page: the form is
  // disabled.
  bool loginStartup() const { return loginStartup_; }
  void setLoginStartup(bool value);
  // A sign-in request runs.
  bool loginInProgress() const { return loginInProgress_; }
  void setLoginInProgress(bool value);

  // Once per login page: without a panel or a guest configuration the form stays disabled for
  // the page's life; a stored sign-in the panel accepts goes on to enterHome.
  QCoro::Task<> initLoginPage();
  // Flags, the watch's first pass, the home page, the controller's start-up, the link listener.
  QCoro::Task<> enterHome();

 signals:
  void loginStartupChanged();
  void loginInProgressChanged();

 private:
  bool Mounted() const { return !options_.ports.mounted || options_.ports.mounted(); }
  void Toast(const std::string& text);

  LoginBootstrapOptions options_;
  bool loginStartup_ = true;
  bool loginInProgress_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::account
