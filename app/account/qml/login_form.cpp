/*
 * Backs the login page: it fills in the remembered login, derives what the page shows from shared
 * account state, and signs in. A sign-in clears the old user data, logs in, stores the login,
 * fetches the user and then enters home, each step awaiting the one before. Coroutines hold a copy
 * of the shown_ pointer, so they can tell after an await whether the page is still there.
 */
#include "app/account/qml/login_form.h"

#include "app/account/qml/sign_in_ports.h"
#include "app/account/sign_in.h"
#include "app/l10n/catalogue.h"

namespace veyra::app::account {

// busy, slogan and contactShown have no fields of their own, so the sources' signals must be
// passed on for QML to read them again.
LoginForm::LoginForm(QObject* parent) : ScreenState(signInClock(), parent) {
  LoginBootstrap& b = signInBootstrap();
  connect(&b, &LoginBootstrap::loginStartupChanged, this, &LoginForm::busyChanged);
  connect(&b, &LoginBootstrap::loginInProgressChanged, this, &LoginForm::busyChanged);
  connect(&signInClient(), &PanelClient::changed, this, &LoginForm::accountChanged);
}

LoginForm::~LoginForm() { *shown_ = false; }

void LoginForm::close() { *shown_ = false; }

void LoginForm::setEmail(const QString& text) {
  if (text == email_) return;
  email_ = text;
  emit fieldsChanged();
}

void LoginForm::setPassword(const QString& text) {
  if (text == password_) return;
  password_ = text;
  emit fieldsChanged();
}

void LoginForm::setPasswordHidden(bool hidden) {
  if (hidden == passwordHidden_) return;
  passwordHidden_ = hidden;
  emit passwordHiddenChanged();
}

bool LoginForm::busy() const {
  const LoginBootstrap& b = signInBootstrap();
  return b.loginStartup() || b.loginInProgress();
}

QString LoginForm::slogan() const {
  const auto& guest = signInClient().guestConfig();
  if (!guest) return QStringLiteral("安全、高效的网络管理工具");
  return QString::fromStdString(guest->appDescription);
}

bool LoginForm::contactShown() const {
  const auto& config = signInClient().bootstrapConfig();
  if (!config || config->crispId.empty()) return false;
  // Without uiControl the link is shown; with it, a goCrisp of false hides it.
  return !config->uiControl || config->uiControl->goCrisp != false;
}

void LoginForm::loadSavedLogin() { LoadSaved(); }

QCoro::Task<> LoginForm::LoadSaved() {
  auto shown = shown_;
  PanelClient::SavedLogin saved = co_await signInClient().loadSavedLogin();
  if (!*shown) co_return;
  // A missing value leaves its field as it is, while a saved one replaces what was typed during
  // the load.
  if (saved.email) setEmail(QString::fromStdString(*saved.email));
  if (saved.password) setPassword(QString::fromStdString(*saved.password));
}

void LoginForm::submitLogin() {
  if (busy()) return;
  Submit();
}

QCoro::Task<> LoginForm::Submit() {
  if (email_.isEmpty() || password_.isEmpty()) {
    signInToast(QString::fromStdString(l10n::localizedText("notEmpty", "Cannot be empty")));
    co_return;
  }
  auto shown = shown_;
  LoginBootstrap* bootstrap = &signInBootstrap();
  PanelClient& client = signInClient();
  // Copies, so that the login sent and the login remembered are the same even if the fields change
  // during the awaits.
  const std::string email = email_.toStdString();
  const std::string password = password_.toStdString();
  bootstrap->setLoginInProgress(true);
  co_await client.clearUserData();
  std::optional<std::string> failure = co_await login(client, email, password);
  if (!failure) {
    // Stored even when the page has closed meanwhile, since the sign-in itself succeeded.
    co_await client.saveRememberedLogin(email, password);
    client.setLoginEmail(email);
    client.saveLoginEmail();
    // The flag is tested before each step because the page can close during the one before.
    if (*shown) co_await client.fetchUserInfo();
    if (*shown) co_await bootstrap->enterHome();
  } else if (*shown) {
    signInToast(QString::fromStdString(*failure));
  }
  if (*shown) bootstrap->setLoginInProgress(false);
}

}  // namespace veyra::app::account
