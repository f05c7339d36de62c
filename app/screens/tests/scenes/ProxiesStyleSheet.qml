// The proxies style sheet in the list style, as the sheet shows it.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    id: scene
    color: Theme.surfaceContainerLow
    Component.onCompleted: ProxiesFixture.setStyle("list", "delay", "expand", "standard")
    Flickable {
        anchors.fill: parent
        contentHeight: sheet.height
        ProxiesStyleSheet { id: sheet; width: scene.width }
    }
}
