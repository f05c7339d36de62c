/*
 * Runs the register and reset pages' buttons: a press picks the first refusal that applies and
 * toasts it, or sends the request and reports the answer. The checks run before the first
 * suspension, so a refusal appears within the press itself. A registration's running state lives
 * in the shared RegisterProgress, not in the form, so it outlasts a closed page. Coroutines keep
 * their own copy of the shown_ pointer and test it after an await before they touch the form.
 */
#include "app/account/qml/code_forms.h"

#include "app/account/qml/sign_in_ports.h"
#include "app/account/sign_in.h"
#include "app/controller/clock.h"

namespace veyra::app::account {

namespace {

// Shows a check's refusal; true when there was one.
bool Refused(const QString& refusal) {
  if (refusal.isEmpty()) return false;
  signInToast(refusal);
  return true;
}

}  // namespace

// Both properties are computed from shared objects, so those objects' signals are passed on;
// without them QML would keep showing the old values.
RegisterForm::RegisterForm(QObject* parent) : EmailCodeForm(parent) {
  connect(&signInClient(), &PanelClient::changed, this, &RegisterForm::configChanged);
  connect(&RegisterProgress::instance(), &RegisterProgress::runningChanged, this,
          &RegisterForm::busyChanged);
}

void RegisterForm::setInviteCode(const QString& text) {
  if (text == invite_) return;
  invite_ = text;
  emit fieldsChanged();
}

// False as long as there is no guest configuration, so a registration then asks for no code.
bool RegisterForm::verificationRequired() const {
  const auto& guest = signInClient().guestConfig();
  return guest && guest->isEmailVerify == 1;
}

bool RegisterForm::busy() const { return RegisterProgress::instance().running(); }

void RegisterForm::sendRegisterCode() {
  QString refusal;
  if (!verificationRequired())
    refusal = QStringLiteral("当前不需要邮箱验证");
  else if (email().isEmpty())
    refusal = QStringLiteral("请输入邮箱");
  else if (!isValidEmail(fullEmail()))
    refusal = QStringLiteral("请输入有效的邮箱地址");
  SendCode(refusal);
}

// The flag is shared, so a press is also dropped while a registration begun by an earlier form
// still runs.
void RegisterForm::submitRegister() {
  if (busy()) return;
  Submit();
}

QCoro::Task<> RegisterForm::Submit() {
  const bool verify = verificationRequired();
  QString refusal;
  if (email().isEmpty() || password().isEmpty())
    refusal = QStringLiteral("请填写邮箱和密码");
  else if (passwordTooShort(password()))
    refusal = QStringLiteral("密码长度至少为8位");
  else if (verify && emailCode().isEmpty())
    refusal = QStringLiteral("请输入验证码");
  else if (!looksLikeEmail(fullEmail()))
    refusal = QStringLiteral("请输入有效的邮箱地址");
  if (Refused(refusal)) co_return;
  auto shown = shown_;
  PanelClient& client = signInClient();
  RegisterProgress::instance().setRunning(true);
  const std::string email = fullEmail().toStdString();
  // The fields are read before the coroutine suspends, so later typing does not change the
  // request. Without verification a typed code is replaced by an empty one, and an empty invite
  // code becomes nullopt.
  RegisterAnswer answer = co_await registerAccount(
      client, email, verify ? emailCode().toStdString() : std::string(),
      invite_.isEmpty() ? std::nullopt : std::optional(invite_.toStdString()),
      password().toStdString());
  if (answer.error) {
    if (*shown) signInToast(QString::fromStdString(*answer.error));
  } else {
    // Stored even when the page has closed meanwhile, because the account exists by now.
    client.setLoginEmail(email);
    client.saveLoginEmail();
    const Json& data = *answer.data;
    if (data.contains("token") && data.contains("auth_data") && client.signedIn()) {
      co_await client.fetchUserInfo();
      co_await client.fetchSubscription();
      if (Celebration* c = signInCelebration()) c->showCelebration();
      const WelcomeText welcome =
          welcomeText(client.currentUser(), client.currentPlan(), signInNowSeconds());
      if (controller::ModernDialog* dialog = signInDialog())
        dialog->showModernDialog(welcome.gift ? 0xE13E : 0xE15A, "恭喜您注册成功", welcome.text);
      // Leaves the welcome on view for 2 s; after that only a page still shown goes on to home.
      co_await controller::Sleep(signInClock(), controller::Millis(2000));
      if (*shown) co_await signInBootstrap().enterHome();
    } else if (*shown) {
      signInToast(QStringLiteral("注册成功，但未获取到授权数据"));
      emit closeRequested();
    }
  }
  // Runs whether or not the page is still shown: a flag left true would make later presses in
  // submitRegister do nothing.
  RegisterProgress::instance().setRunning(false);
}

void ResetForm::setPasswordHidden(bool hidden) {
  if (hidden == hidden_) return;
  hidden_ = hidden;
  emit passwordHiddenChanged();
}

void ResetForm::sendResetCode() {
  QString refusal;
  if (email().isEmpty())
    refusal = QStringLiteral("请输入邮箱");
  else if (!looksLikeEmail(fullEmail()))
    refusal = QStringLiteral("请输入有效的邮箱地址");
  SendCode(refusal);
}

void ResetForm::submitPasswordReset() { Submit(); }

QCoro::Task<> ResetForm::Submit() {
  QString refusal;
  if (email().isEmpty() || password().isEmpty() || emailCode().isEmpty())
    refusal = QStringLiteral("请填写所有字段");
  else if (passwordTooShort(password()))
    refusal = QStringLiteral("密码长度至少为8位");
  else if (!looksLikeEmail(fullEmail()))
    refusal = QStringLiteral("请输入有效的邮箱地址");
  if (Refused(refusal)) co_return;
  auto shown = shown_;
  auto failure = co_await resetPassword(signInClient(), fullEmail().toStdString(),
                                        emailCode().toStdString(), password().toStdString());
  // Unlike a registration, nothing remains to be stored or cleared here, so a closed page ends the
  // work.
  if (!*shown) co_return;
  if (!failure) {
    signInToast(QStringLiteral("密码重置成功"));
    emit closeRequested();
  } else {
    signInToast(QString::fromStdString(*failure));
  }
}

}  // namespace veyra::app::account
