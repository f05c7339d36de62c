// What the register and reset pages share: the e-mail entry with its suffix picker (the guest
// configuration's suffixes, "@" put in front, else four built-in ones; the first selected) and
// the code sender with its resend countdown (one 1 s timer on the App's clock: 60 down to 0,
// stopped on the tick after 0 and when the page closes). Texts are never trimmed.
#pragma once

#include <qcoro/qcorotask.h>

#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>
#include <memory>

#include "app/screens/widgets/screen_state.h"

namespace veyra::app::account {

// A whole match of the register page's e-mail pattern, case-sensitive.
bool isValidEmail(const QString& email);
// Fewer than 8 code points.
bool passwordTooShort(const QString& password);
// Both "@" and ".".
bool looksLikeEmail(const QString& email);

class EmailCodeForm : public screens::ScreenState {
  Q_OBJECT
  QML_ANONYMOUS
  Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY fieldsChanged)
  Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY fieldsChanged)
  Q_PROPERTY(QString emailCode READ emailCode WRITE setEmailCode NOTIFY fieldsChanged)
  Q_PROPERTY(QStringList suffixes READ suffixes NOTIFY suffixChanged)
  Q_PROPERTY(QString selectedSuffix READ selectedSuffix WRITE setSelectedSuffix NOTIFY suffixChanged)
  Q_PROPERTY(bool showsSuffixPicker READ showsSuffixPicker NOTIFY fieldsChanged)
  Q_PROPERTY(bool sending READ sending NOTIFY codeChanged)
  Q_PROPERTY(int countdown READ countdown NOTIFY codeChanged)
  Q_PROPERTY(QString codeButtonText READ codeButtonText NOTIFY codeChanged)

 public:
  explicit EmailCodeForm(QObject* parent = nullptr);
  ~EmailCodeForm() override;

  QString email() const { return email_; }
  void setEmail(const QString& text);
  QString password() const { return password_; }
  void setPassword(const QString& text);
  QString emailCode() const { return code_; }
  void setEmailCode(const QString& text);
  QStringList suffixes() const { return suffixes_; }
  QString selectedSuffix() const { return selected_; }
  void setSelectedSuffix(const QString& suffix);

  bool showsSuffixPicker() const { return !email_.contains('@'); }
  // As typed with "@", else followed by the selected suffix.
  QString fullEmail() const;

  bool sending() const { return sending_; }
  int countdown() const { return countdown_; }
  QString codeButtonText() const;
  bool counting() const { return timer_ != 0 && pending(timer_); }

  // The page is being closed: the countdown stops, running requests leave the page alone.
  Q_INVOKABLE void close();

 signals:
  void fieldsChanged();
  void suffixChanged();
  void codeChanged();

 protected:
  // The code request through `check`'s refusal text (empty: send).
  QCoro::Task<> SendCode(QString refusal);
  bool Shown() const { return *shown_; }
  std::shared_ptr<bool> shown_ = std::make_shared<bool>(true);

 private:
  void StartResendCountdown();
  void Tick();

  QString email_, password_, code_;
  QStringList suffixes_;
  QString selected_;
  bool sending_ = false;
  int countdown_ = 0;
  int timer_ = 0;
};

}  // namespace veyra::app::account
