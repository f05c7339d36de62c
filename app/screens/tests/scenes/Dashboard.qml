// The dashboard page over the standalone root (default settings); `editing` turns edit mode on.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    id: scene
    color: Theme.surface
    property bool editing: false
    DashboardPage {
        id: page
        anchors.fill: parent
        Component.onCompleted: page.gridState.isEditing = scene.editing
    }
}
