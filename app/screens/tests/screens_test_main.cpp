// GoogleTest main of the screens' C++ view logic: a QGuiApplication (offscreen) stays up for the
// whole run, as views and fonts need one.
#include <gtest/gtest.h>

#include <QGuiApplication>

#include "app/screens/tests/screens_plugins.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  veyra::app::screens::PrepareQmlEnvironment();
  QGuiApplication app(argc, argv);
  veyra::app::screens::PrepareQmlEnvironment();
  return RUN_ALL_TESTS();
}
