// Qt Quick Test main: the tst_*.qml files of qml/, offscreen, with the App's modules imported.
#include <QtQuickTest/quicktest.h>

#include <QQmlContext>
#include <QQmlEngine>

#include "app/controller/app_providers.h"
#include "app/screens/app_root.h"
#include "app/screens/tests/screens_plugins.h"

// What tests set in the app state that the views read (the context property TestHooks).
class TestHooks : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // `count` lines of the level, payloads "<prefix> <n>".
  Q_INVOKABLE void addLogs(int count, const QString& level, const QString& prefix) {
    auto& providers = veyra::app::screens::AppRoot::instance()->state().providers();
    const auto parsed =
        veyra::app::model::FromWireText<veyra::app::model::LogLevel>(level.toStdString());
    for (int i = 0; i < count; ++i)
      veyra::app::controller::appendRing(
          providers.logsProvider,
          veyra::app::model::Log(parsed.value_or(veyra::app::model::LogLevel::info),
                                 (prefix + " " + QString::number(i)).toStdString()));
  }
  Q_INVOKABLE void showPage(const QString& label, double width) {
    auto& providers = veyra::app::screens::AppRoot::instance()->state().providers();
    providers.viewWidthProvider.Set(width);
    for (auto l : veyra::app::model::EnumValues<veyra::app::model::PageLabel>()) {
      const auto name = veyra::app::model::ValueName(l);
      if (QString::fromLatin1(name.data(), qsizetype(name.size())) == label)
        providers.currentPageLabelProvider.Set(l);
    }
  }
};

class Setup : public QObject {
  Q_OBJECT
 public:
  Setup() { veyra::app::screens::PrepareQmlEnvironment(); }
 public slots:
  void qmlEngineAvailable(QQmlEngine* engine) {
    veyra::app::screens::PrepareQmlEnvironment();
    engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine->rootContext()->setContextProperty(QStringLiteral("TestHooks"), new TestHooks(engine));
  }
};

QUICK_TEST_MAIN_WITH_SETUP(veyra_screens, Setup)

#include "qml_test_main.moc"
