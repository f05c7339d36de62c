// The dashboard page over the standalone root (default settings); `editing` turns edit mode on.
import QtQuick
import QtQuick.Window
import Veyra.Widgets
import Veyra.Screens

Rectangle {
    id: scene
    color: Theme.surface
    property bool editing: false
    property alias page: page
    // The app state's view width follows the scene, as the root's layout reports it.
    onWidthChanged: AppRoot.layoutWidth(width)
    Window.onWindowChanged: if (Window.window) AppRoot.attachWindow(Window.window)
    DashboardPage {
        id: page
        anchors.fill: parent
        Component.onCompleted: page.gridState.isEditing = scene.editing
    }
}
