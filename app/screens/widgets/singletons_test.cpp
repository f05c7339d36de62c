// The QML singletons that C++ also drives are the C++ instances in every engine.
#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>
#include <memory>

#include "app/screens/widgets/icons.h"
#include "app/screens/widgets/links.h"
#include "app/screens/widgets/texts.h"
#include "app/screens/widgets/theme.h"

namespace veyra::app::screens {
namespace {

// Loads a small QML object whose properties capture the four singletons as the engine resolves
// them, then compares each pointer with the C++ instance.
TEST(Singletons, EveryEngineSharesTheCppInstance) {
  // The second round uses a new engine after the first was destroyed, so it also shows that the
  // instances survive an engine's end.
  for (int round = 0; round < 2; ++round) {
    QQmlEngine engine;
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    QQmlComponent component(&engine);
    component.setData("import QtQml\nimport Veyra.Widgets\nQtObject {\n"
                      "  property QtObject theme: Theme\n  property QtObject texts: Texts\n"
                      "  property QtObject links: Links\n  property QtObject icons: Icons\n}",
                      QUrl());
    // Declared after the engine, so the object is destroyed first.
    std::unique_ptr<QObject> object(component.create());
    // Stops here on a failed load, because the lookups below dereference the object.
    ASSERT_TRUE(object) << component.errorString().toStdString();
    auto get = [&](const char* name) { return object->property(name).value<QObject*>(); };
    EXPECT_EQ(get("theme"), Theme::instance());
    EXPECT_EQ(get("texts"), Texts::instance());
    EXPECT_EQ(get("links"), Links::instance());
    EXPECT_EQ(get("icons"), Icons::instance());
  }
}

}  // namespace
}  // namespace veyra::app::screens
