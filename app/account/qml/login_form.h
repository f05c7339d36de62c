// The login page's view-model: the two fields as typed, the password-hidden flag, the form's
// enablement from the start-up's flags, the slogan, the contact link's rule, the layout's two
// thresholds, and submitLogin.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "app/screens/widgets/screen_state.h"

class QQmlEngine;
class QJSEngine;

namespace veyra::app::account {

class LoginForm : public screens::ScreenState {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY fieldsChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
  Q_PROPERTY(bool passwordHidden READ passwordHidden WRITE setPasswordHidden NOTIFY
                 passwordHiddenChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString slogan READ slogan NOTIFY accountChanged)
  Q_PROPERTY(bool contactShown READ contactShown NOTIFY accountChanged)

 public:
  explicit LoginForm(QObject* parent = nullptr);
  ~LoginForm() override;

  QString email() const { return email_; }
  void setEmail(const QString& text);
  QString password() const { return password_; }
  void setPassword(const QString& text);
  bool passwordHidden() const { return passwordHidden_; }
  void setPasswordHidden(bool hidden);
  // The start-up or a sign-in runs: fields disabled, the button and links inert.
  bool busy() const;
  QString slogan() const;
  bool contactShown() const;

  // Branding beside the form above this body width; the product icon above this height.
  Q_INVOKABLE bool sideBySide(double width) const { return width > 800; }
  Q_INVOKABLE bool showsIcon(double height) const { return height > 500; }

  // The remembered e-mail and password into the fields (not awaited).
  Q_INVOKABLE void loadSavedLogin();
  Q_INVOKABLE void submitLogin();
  // The page is being closed: later steps of running requests leave it alone.
  Q_INVOKABLE void close();

 signals:
  void fieldsChanged();
  void passwordHiddenChanged();
  void busyChanged();
  void accountChanged();

 private:
  QCoro::Task<> LoadSaved();
  QCoro::Task<> Submit();

  QString email_;
  QString password_;
  bool passwordHidden_ = true;
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);
};

}  // namespace veyra::app::account
