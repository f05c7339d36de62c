// The dashboard in edit mode with its add sheet open.
import QtQuick
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    color: Theme.surface
    Dashboard {
        id: dashboard
        anchors.fill: parent
        editing: true
    }
    Timer {
        interval: 50
        running: true
        onTriggered: dashboard.page.openAddSheet()
    }
}
