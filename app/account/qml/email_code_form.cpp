/*
 * Completes the typed e-mail name, checks addresses and passwords, and sends the code with its
 * resend countdown. The suffix list is fixed when the form is built. A press passes through
 * SendCode, which on success sets the count and starts a chain of single 1 s timers, each Tick
 * starting the next. Closing clears the shared flag, so a request still running ends without
 * touching the form.
 */
#include "app/account/qml/email_code_form.h"

#include <QRegularExpression>

#include "app/account/qml/sign_in_ports.h"
#include "app/account/sign_in.h"

namespace veyra::app::account {

bool isValidEmail(const QString& email) {
  // Static, so the pattern is compiled once; anchoring makes it cover the whole text rather than a
  // part of it.
  static const QRegularExpression pattern(
      QRegularExpression::anchoredPattern("[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}"));
  return pattern.match(email).hasMatch();
}

// Counting UTF-16 units would count an emoji twice; as UCS-4 it is one character.
bool passwordTooShort(const QString& password) { return password.toUcs4().size() < 8; }

bool looksLikeEmail(const QString& email) { return email.contains('@') && email.contains('.'); }

EmailCodeForm::EmailCodeForm(QObject* parent) : ScreenState(signInClock(), parent) {
  suffixes_ = {"@gmail.com", "@outlook.com", "@qq.com", "@163.com"};
  const auto& guest = signInClient().guestConfig();
  if (guest && !guest->emailWhitelistSuffix.empty()) {
    suffixes_.clear();
    for (const auto& s : guest->emailWhitelistSuffix) {
      QString suffix = QString::fromStdString(s);
      suffixes_ << (suffix.startsWith('@') ? suffix : "@" + suffix);
    }
  }
  if (!suffixes_.isEmpty()) selected_ = suffixes_.front();
}

// The flag outlives the form through the copies that coroutines hold, so they can still read it
// after this.
EmailCodeForm::~EmailCodeForm() { *shown_ = false; }

void EmailCodeForm::close() {
  *shown_ = false;
  cancel(timer_);
}

void EmailCodeForm::setEmail(const QString& text) {
  if (text == email_) return;
  email_ = text;
  emit fieldsChanged();
}

void EmailCodeForm::setPassword(const QString& text) {
  if (text == password_) return;
  password_ = text;
  emit fieldsChanged();
}

void EmailCodeForm::setEmailCode(const QString& text) {
  if (text == code_) return;
  code_ = text;
  emit fieldsChanged();
}

void EmailCodeForm::setSelectedSuffix(const QString& suffix) {
  if (suffix == selected_) return;
  selected_ = suffix;
  emit suffixChanged();
}

QString EmailCodeForm::fullEmail() const {
  return email_.contains('@') ? email_ : email_ + selected_;
}

QString EmailCodeForm::codeButtonText() const {
  return countdown_ < 1 ? QStringLiteral("获取验证码")
                        : QString::number(countdown_) + QStringLiteral("秒后重试");
}

QCoro::Task<> EmailCodeForm::SendCode(QString refusal) {
  // Tested before the refusal, so during a countdown even a wrong address gives no toast.
  if (countdown_ >= 1 || sending_) co_return;
  if (!refusal.isEmpty()) {
    signInToast(refusal);
    co_return;
  }
  auto shown = shown_;
  sending_ = true;
  emit codeChanged();
  auto failure = co_await sendEmailCode(signInClient(), fullEmail().toStdString());
  if (!*shown) co_return;
  if (!failure) {
    signInToast(QStringLiteral("验证码已发送"));
    countdown_ = 60;
    StartResendCountdown();
  } else {
    signInToast(QString::fromStdString(*failure));
  }
  // Cleared after the count is set, so one codeChanged shows both the end of sending and the 60.
  sending_ = false;
  emit codeChanged();
}

void EmailCodeForm::StartResendCountdown() {
  cancel(timer_);
  timer_ = after(controller::Millis(1000), [this] { Tick(); });
}

void EmailCodeForm::Tick() {
  // Reached one tick after the count came to 0: counting() turns false here, not when the button
  // text returns.
  if (countdown_ < 1) {
    timer_ = 0;
  } else {
    --countdown_;
    timer_ = after(controller::Millis(1000), [this] { Tick(); });
  }
  emit codeChanged();
}

}  // namespace veyra::app::account
