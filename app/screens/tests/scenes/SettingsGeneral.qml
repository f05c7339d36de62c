// The GeneralSettingPage on default settings.
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Rectangle {
    color: Theme.surface
    Column {
        anchors.fill: parent

        GeneralSettingPage {
            width: parent.width
            height: parent.height
        }
    }
}
