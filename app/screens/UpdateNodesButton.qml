// The update-nodes title-bar button: refreshes the user's profile from the service; a spinner
// while it runs, a check for a moment after success.
import QtQuick
import QtQuick.Controls
import Veyra.Widgets

Item {
    id: root
    required property ProxiesModel state
    objectName: "updateNodesButton"
    property var look: state.nodesLook()
    implicitWidth: 48
    implicitHeight: 48
    Connections {
        target: root.state
        function onNodesChanged() { root.look = root.state.nodesLook() }
    }
    FrameIconButton {
        anchors.fill: parent
        visible: root.look.icon !== 0
        glyph: root.look.icon ? Icons.glyph(root.look.icon) : ""
        accessibleName: root.look.label
        enabled: root.look.pressable
        onClicked: root.state.pressNodes()
    }
    BusyIndicator {
        anchors.centerIn: parent
        width: 24
        height: 24
        visible: root.look.icon === 0
        running: visible
    }
}
