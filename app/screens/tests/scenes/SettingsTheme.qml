// The ThemePage on default settings, the Language row above it.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Rectangle {
    color: Theme.surface
    Column {
        anchors.fill: parent
        LanguageItem { width: parent.width }
        ThemePage {
            width: parent.width
            height: parent.height - 72
        }
    }
}
