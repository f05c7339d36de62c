// The ApplicationSettingPage on default settings.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Rectangle {
    color: Theme.surface
    Column {
        anchors.fill: parent

        ApplicationSettingPage {
            width: parent.width
            height: parent.height
        }
    }
}
