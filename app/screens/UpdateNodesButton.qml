// The update-nodes title-bar button: refreshes the user's profile from the service; a spinner
// while it runs, a check for a moment after success.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets
import Veyra.Screens

Item {
    id: root
    required property ProxiesModel proxies
    objectName: "updateNodesButton"
    property var look: proxies.nodesLook()
    implicitWidth: 48
    implicitHeight: 48
    Connections {
        target: root.proxies
        function onNodesChanged() { root.look = root.proxies.nodesLook() }
    }
    FrameIconButton {
        anchors.fill: parent
        visible: root.look.icon !== 0
        glyph: root.look.icon ? Icons.glyph(root.look.icon) : ""
        accessibleName: root.look.label
        enabled: root.look.pressable
        onClicked: root.proxies.pressNodes()
    }
    BusyIndicator {
        anchors.centerIn: parent
        width: 24
        height: 24
        visible: root.look.icon === 0
        running: visible
    }
}
