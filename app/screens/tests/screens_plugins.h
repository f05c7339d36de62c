// The screens' static QML modules, imported once by every program that loads them.
#pragma once

#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(Veyra_WidgetsPlugin)
Q_IMPORT_QML_PLUGIN(Veyra_SettingsPlugin)
Q_IMPORT_QML_PLUGIN(Veyra_ScreensPlugin)
Q_IMPORT_QML_PLUGIN(Veyra_AccountPlugin)

namespace veyra::app::screens {

// Material style, the qrc import path of the modules, the fonts and icon font the views draw
// with; call before the first QML engine.
void PrepareQmlEnvironment();

}  // namespace veyra::app::screens
