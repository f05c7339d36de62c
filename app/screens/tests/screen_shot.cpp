// Renders one QML scene to a PNG, to look at a screen as a user would:
//   veyra_screen_shot SCENE.qml OUT.png [--size WxH] [--dark] [--seed AARRGGBB] [--wait MS]
// The scene's root is an Item; it fills a window of the given size (default 420x700).
#include <QGuiApplication>
#include <QImage>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTimer>
#include <cstdio>

#include "app/screens/tests/screens_plugins.h"

// The shared plugin header leaves this module out, so scenes that use it need the static plugin
// linked into this program here.
Q_IMPORT_QML_PLUGIN(Veyra_AccountTestingPlugin)
#include "app/screens/widgets/theme.h"

int main(int argc, char** argv) {
  // Qt reads the platform when the application object is built, so this must come first. Setting
  // only empty variables lets the caller choose a real display or another backend.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  veyra::app::screens::PrepareQmlEnvironment();
  QGuiApplication app(argc, argv);
  veyra::app::screens::PrepareQmlEnvironment();
  // Taken from the application, not argv, so options that Qt consumes itself are already gone.
  const QStringList args = app.arguments();
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: veyra_screen_shot SCENE.qml OUT.png [--size WxH] [--dark] "
                         "[--seed AARRGGBB] [--wait MS]\n");
    return 2;
  }
  int width = 420, height = 700, wait = 400;
  auto* theme = veyra::app::screens::Theme::instance();
  // Unknown options are skipped, and so is a value option that comes last without its value.
  for (int i = 3; i < args.size(); ++i) {
    if (args[i] == "--size" && i + 1 < args.size()) {
      const auto wh = args[++i].split('x');
      width = wh.value(0).toInt();
      height = wh.value(1).toInt();
    } else if (args[i] == "--dark") {
      theme->setDark(true);
    } else if (args[i] == "--seed" && i + 1 < args.size()) {
      theme->setSeedColor(QColor::fromRgba(args[++i].toUInt(nullptr, 16)));
    } else if (args[i] == "--wait" && i + 1 < args.size()) {
      wait = args[++i].toInt();
    }
  }
  QQuickView view;
  view.engine()->addImportPath(QStringLiteral("qrc:/qt/qml"));
  view.setResizeMode(QQuickView::SizeRootObjectToView);
  // Read after the option loop, so the window colour follows --dark and --seed.
  view.setColor(theme->surface());
  view.resize(width, height);
  view.setSource(QUrl::fromLocalFile(args[1]));
  if (view.status() != QQuickView::Ready) {
    for (const auto& e : view.errors()) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
    return 1;
  }
  view.show();
  int rc = 0;
  // The grab needs a running event loop, as the scene is drawn and animated there. Capturing by
  // reference works because app.exec() keeps main's locals alive until the callback quits it.
  QTimer::singleShot(wait, [&] {
    const QImage image = view.grabWindow();
    if (!image.save(args[2])) {
      std::fprintf(stderr, "cannot write %s\n", qPrintable(args[2]));
      rc = 1;
    }
    app.quit();
  });
  app.exec();
  return rc;
}
