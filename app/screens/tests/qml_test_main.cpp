// Qt Quick Test main: the tst_*.qml files of qml/, offscreen, with the App's modules imported.
#include <QQmlEngine>
#include <QtQuickTest/quicktest.h>

#include "app/screens/tests/screens_plugins.h"

Q_IMPORT_QML_PLUGIN(Veyra_AccountTestingPlugin)

class Setup : public QObject {
  Q_OBJECT
 public:
  Setup() { veyra::app::screens::PrepareQmlEnvironment(); }
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    veyra::app::screens::PrepareQmlEnvironment();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  }
};

QUICK_TEST_MAIN_WITH_SETUP(veyra_screens, Setup)

#include "qml_test_main.moc"
