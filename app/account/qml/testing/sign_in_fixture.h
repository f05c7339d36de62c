// The sign-in pages' hand for Qt Quick tests and scenes: the start-up's flags.
#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace veyra::app::account {

class SignInFixture : public QObject {
  Q_OBJECT
  QML_ELEMENT

 public:
  using QObject::QObject;
  Q_INVOKABLE void setLoginStartup(bool on);
  Q_INVOKABLE void setLoginInProgress(bool on);
};

}  // namespace veyra::app::account
