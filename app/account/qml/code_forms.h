// The register and reset pages' view-models over the shared e-mail entry and code sender.
#pragma once

#include <QtQml/qqmlregistration.h>

#include "app/account/qml/email_code_form.h"

namespace veyra::app::account {

// Registration: the checks in order (both texts, the password's length, the code when the
// guest configuration asks for e-mail verification, "@" and "."), the request, then the
// sign-in with the welcome dialog and the home page 2 s later, or the page closed.
class RegisterForm : public EmailCodeForm {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString inviteCode READ inviteCode WRITE setInviteCode NOTIFY fieldsChanged)
  Q_PROPERTY(bool verificationRequired READ verificationRequired NOTIFY configChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)

 public:
  explicit RegisterForm(QObject* parent = nullptr);

  QString inviteCode() const { return invite_; }
  void setInviteCode(const QString& text);
  bool verificationRequired() const;
  bool busy() const;

  Q_INVOKABLE void submitRegister();
  Q_INVOKABLE void sendRegisterCode();

 signals:
  void configChanged();
  void busyChanged();
  void closeRequested();

 private:
  QCoro::Task<> Submit();

  QString invite_;
};

// The password reset: "请填写所有字段", the length, "@" and "."; every press a new attempt.
class ResetForm : public EmailCodeForm {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(bool passwordHidden READ passwordHidden WRITE setPasswordHidden NOTIFY
                 passwordHiddenChanged)

 public:
  using EmailCodeForm::EmailCodeForm;

  bool passwordHidden() const { return hidden_; }
  void setPasswordHidden(bool hidden);

  Q_INVOKABLE void submitPasswordReset();
  Q_INVOKABLE void sendResetCode();

 signals:
  void passwordHiddenChanged();
  void closeRequested();

 private:
  QCoro::Task<> Submit();

  bool hidden_ = true;
};

}  // namespace veyra::app::account
