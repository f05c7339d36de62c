// The desktop window header (WindowTitleBar): a 28-pixel strip with the product's name; a
// press and move drags the window, a double click maximises or restores it. The app root
// lays it over the frame only where WindowControls.headerShown allows.
import QtQuick
import Veyra.Widgets

Rectangle {
    id: header
    readonly property WindowControls controls: windowControls

    height: 28
    color: Qt.rgba(Theme.secondary.r, Theme.secondary.g, Theme.secondary.b, 0.15)
    Accessible.role: Accessible.TitleBar
    Accessible.name: title.text

    WindowControls {
        id: windowControls
        window: header.Window.window
    }

    Text {
        id: title
        anchors.centerIn: parent
        text: "Quillan"
        font: Theme.bodyMedium
        color: Theme.onSurface
        textFormat: Text.PlainText
    }

    MouseArea {
        anchors.fill: parent
        property point pressedAt
        property bool dragging: false
        onPressed: mouse => {
            pressedAt = Qt.point(mouse.x, mouse.y)
            dragging = false
        }
        onPositionChanged: mouse => {
            if (!dragging && pressed && Math.abs(mouse.x - pressedAt.x) + Math.abs(mouse.y - pressedAt.y) > 2) {
                dragging = true
                windowControls.startDrag()
            }
        }
        onDoubleClicked: windowControls.toggleMaximized()
    }
}
