// The GeneralSettingPage on default settings but the external controller, open (its address
// and the copy button).
import QtQuick
import Veyra.Widgets
import Veyra.Settings

Rectangle {
    color: Theme.surface
    SettingRows { Component.onCompleted: setGeneralSwitch(6, true) }
    Column {
        anchors.fill: parent

        GeneralSettingPage {
            width: parent.width
            height: parent.height
        }
    }
}
